--[[
The only code of the plug-in that writes the catalogue.

Lightroom serialises catalogue writes across the whole application, so every flow
decides first and then opens one gate per batch, never one per photo. Reads need no
gate. Also gives photos their identities, keeps the catalogue's own id for the
service and records collection state.
]]

local LrDate = import "LrDate"
local LrPrefs = import "LrPrefs"

local Metadata = require "QuillaronMetadata"
local Collections = require "QuillaronCollections"

local M = {}

-- Long enough to outlast an import or a preview build; short enough that a modal
-- dialog left open gives an error instead of a frozen publish.
local WRITE_TIMEOUT = 30

local function guarded(outcome, description)
  if outcome == "aborted" then
    error(string.format(
      "The Lightroom catalog was busy for %d s — %s was not saved. Close any open Lightroom windows and try again.",
      WRITE_TIMEOUT, description), 0)
  end
  return outcome
end

-- For the plug-in's own fields; stays out of the photographer's undo history.
function M.writePrivate(catalog, description, apply)
  return guarded(catalog:withPrivateWriteAccessDo(apply, { timeout = WRITE_TIMEOUT }), description)
end

-- Full write access; the action name shows in Lightroom's undo menu.
function M.write(catalog, actionName, apply)
  return guarded(catalog:withWriteAccessDo(actionName, apply, { timeout = WRITE_TIMEOUT }), actionName)
end

local function storedUid(photo)
  -- No value is the ordinary case for a photo the plug-in has never seen.
  return photo:getPropertyForPlugin(_PLUGIN, "photoUid", nil, true)
end

function M.readIdentityEntries(photos)
  local entries = {}
  for _, photo in ipairs(photos) do
    local masterStored
    if photo:getRawMetadata("isVirtualCopy") == true then
      local master = photo:getRawMetadata("masterPhoto")
      if master then
        masterStored = storedUid(master)
      end
    end
    entries[#entries + 1] = {
      key = photo.localIdentifier,
      photo = photo,
      stored = storedUid(photo),
      uuid = photo:getRawMetadata("uuid"),
      masterStored = masterStored,
    }
  end
  return entries
end

-- Answers uids (local identifier -> photo uid) and failures ({ key, message } per
-- photo). A failed photo never stops the batch; the caller reports it and goes on.
function M.assignPhotoUids(catalog, photos)
  local entries = M.readIdentityEntries(photos)
  local plan = Metadata.plan(entries)
  if #plan.writes > 0 then
    local photoOf = {}
    for _, entry in ipairs(entries) do
      photoOf[entry.key] = entry.photo
    end
    M.writePrivate(catalog, "assigning photo identifiers", function()
      for _, w in ipairs(plan.writes) do
        photoOf[w.key]:setPropertyForPlugin(_PLUGIN, "photoUid", w.uid)
      end
    end)
  end
  return plan.uids, plan.failures
end

-- Kept in this computer's preferences rather than in the catalogue, and keyed by the
-- catalogue's path: a copy on another computer, or opened from another path, shows
-- on the service as a device of its own instead of claiming to be the original.
function M.catalogUid(catalog)
  local prefs = LrPrefs.prefsForPlugin()
  local path = tostring(catalog:getPath() or "")
  local known = prefs.catalogUids
  if type(known) == "table" and type(known[path]) == "string" and known[path] ~= "" then
    return known[path]
  end
  local map = {}
  if type(known) == "table" then
    for k, v in Collections.iterate(known) do
      map[k] = v
    end
  end
  local uid = string.format("cat-%d-%d",
    math.floor(LrDate.timeToPosixDate(LrDate.currentTime())), math.random(100000, 999999))
  map[path] = uid
  -- Lightroom persists a preference only when a top-level key is assigned.
  prefs.catalogUids = map
  return uid
end

function M.recordCollectionSetRemoteId(catalog, set, remoteId)
  return M.write(catalog, "linking the collection set to an album", function()
    set:setRemoteId(remoteId)
  end)
end

local function isEmpty(t)
  local walk, state, start = Collections.iterate(t)
  return walk(state, start) == nil
end

-- Merges rather than replaces: the same settings table also holds visibility, the
-- recorded state, the gallery binding and the notification choice.
function M.recordCollectionState(catalog, collection, changes)
  if type(changes) ~= "table" or isEmpty(changes) then
    return nil
  end
  return M.write(catalog, "reading the gallery state from Quillaron", function()
    local summary = collection:getCollectionInfoSummary()
    local merged = {}
    for k, v in Collections.iterate(summary and summary.collectionSettings) do
      merged[k] = v
    end
    for k, v in Collections.iterate(changes) do
      merged[k] = v
    end
    collection:setCollectionSettings(merged)
  end)
end

return M
