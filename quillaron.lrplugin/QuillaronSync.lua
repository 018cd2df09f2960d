--[[
"Sync with Quillaron…": four actions that bring the service's state into the
catalogue. Apply the managers' approval verdicts, restore a collection's mapping
from its gallery, pull the photographer's picks, and pull the studio's whole
structure into the Publish Services panel. Nothing here deletes anything, in the
catalogue or on the service; each action writes the catalogue in one gate, after
all its reads.
]]

local LrApplication = import "LrApplication"
local LrBinding = import "LrBinding"
local LrDialogs = import "LrDialogs"
local LrFunctionContext = import "LrFunctionContext"
local LrTasks = import "LrTasks"
local LrView = import "LrView"

local Api = require "QuillaronApi"
local Auth = require "QuillaronAuth"
local Catalog = require "QuillaronCatalog"
local Collections = require "QuillaronCollections"
local Feedback = require "QuillaronFeedback"
local Metadata = require "QuillaronMetadata"

local M = {}

local TITLE = "Quillaron"
local NO_TOKEN = "No stored token for this publish service."
local NOT_BOUND = "This collection is not yet bound to a gallery — publish it once to create one."
local SELECT = {
  mapping = "In the Publish Services panel, select the Quillaron collection you want to sync.",
  approvals = "In the Publish Services panel, select the Quillaron collection whose approvals you want to apply.",
  highlights = "In the Publish Services panel, select the Quillaron collection whose picks you want to pull.",
}
local NO_SERVICE = "First create a Quillaron publish service and paste a token into it."
local MANY_SERVICES = "This catalog has more than one Quillaron service. For now, the structure can be pulled "
  .. "only when there is exactly one."

M.PICK_COLORS = {
  { title = "leave alone", value = "none" },
  { title = "Red", value = "red" },
  { title = "Yellow", value = "yellow" },
  { title = "Green", value = "green" },
  { title = "Blue", value = "blue" },
  { title = "Purple", value = "purple" },
}

local function isText(value)
  return type(value) == "string" and value ~= ""
end

local function listOf(value)
  return type(value) == "table" and value or {}
end

local function itemsOf(result)
  return listOf(type(result.data) == "table" and result.data.items)
end

local function countKeys(t)
  local n = 0
  for _ in pairs(t) do
    n = n + 1
  end
  return n
end

local function message(text, style)
  LrDialogs.message(TITLE, text, style)
end

-- Active sources mix plain constants (the whole catalogue, the quick collection) with
-- objects.
function M.selectedCollection(catalog)
  for _, source in ipairs(listOf(catalog:getActiveSources())) do
    if type(source) == "table" then
      local ok, kind = pcall(function() return source:type() end)
      if ok and kind == "LrPublishedCollection" then
        return source
      end
    end
  end
  return nil
end

local function boundGallery(collection)
  local service = collection:getService()
  local session = Auth.session(service and service:getPublishSettings())
  if not session then
    return nil, NO_TOKEN
  end
  local galleryId = Collections.galleryIdOf(collection:getCollectionInfoSummary())
  if not galleryId then
    return nil, NOT_BOUND
  end
  return session, galleryId
end

-- The common start of the collection actions: the list at the bound gallery's route.
local function readGallery(collection, route, failure)
  local session, galleryId = boundGallery(collection)
  if not session then
    return nil, galleryId
  end
  local result = Api.get(session, Api.path(route, galleryId))
  if not result.ok then
    return nil, failure .. tostring(result.message)
  end
  return itemsOf(result)
end

-- This collection's published photos (their remote id is the photo uid) that have an
-- entry in byUid, in order. Only these: the same frame elsewhere was not asked about.
local function matchPublished(collection, byUid)
  local matches = {}
  for _, published in ipairs(listOf(collection:getPublishedPhotos())) do
    local uid = published:getRemoteId()
    if isText(uid) and byUid[uid] then
      matches[#matches + 1] = { uid = uid, photo = published:getPhoto(), entry = byUid[uid] }
    end
  end
  return matches
end

---------------------------------------------------------------------------
-- Restore mapping

-- One search of the catalogue; a virtual copy that merely inherited its master's uid
-- is not that photo.
local function catalogPhotosByUid(catalog)
  local photos = listOf(catalog:findPhotosWithProperty(_PLUGIN.id, "photoUid"))
  local byUid = {}
  for _, entry in ipairs(Catalog.readIdentityEntries(photos)) do
    local uid = Metadata.ownUid(entry)
    if uid and not byUid[uid] then
      byUid[uid] = entry.photo
    end
  end
  return byUid
end

-- Marks the photos already in the gallery as published, without uploading anything:
-- for a catalogue restored from a backup, or a second machine.
function M.restore(catalog, collection)
  local items, failure = readGallery(collection, "/v1/lightroom/galleries/%s/manifest", "Could not read the gallery: ")
  if not items then
    return nil, failure
  end
  local known = catalogPhotosByUid(catalog)
  local matched, unmatched = {}, 0
  for _, item in ipairs(items) do
    local uid = type(item) == "table" and item.photoUid
    local photo = isText(uid) and known[uid:lower()]
    if photo then
      matched[#matched + 1] = { photo = photo, uid = uid:lower() }
    else
      unmatched = unmatched + 1
    end
  end
  if #matched > 0 then
    Catalog.write(catalog, "restoring the gallery mapping", function()
      for _, m in ipairs(matched) do
        collection:addPhotoByRemoteId(m.photo, m.uid, nil, true)
      end
    end)
  end
  return { restored = #matched, unmatched = unmatched, total = #items }
end

function M.restoreSummaryText(outcome)
  local tail = ""
  if outcome.unmatched > 0 then
    tail = string.format("\n%d photos from the gallery are not in this catalog.", outcome.unmatched)
  end
  return string.format("Restored the mapping for %d of %d photos in the gallery.%s", outcome.restored, outcome.total,
    tail)
end

---------------------------------------------------------------------------
-- Approvals

function M.applyApprovals(catalog, collection, options)
  options = options or {}
  local items, failure = readGallery(collection, "/v1/lightroom/galleries/%s/approvals",
    "Could not read the approvals: ")
  if not items then
    return nil, failure
  end
  local decisive = Feedback.decisiveByUid(items)
  local outcome = { answered = countKeys(decisive), applied = 0, accepted = 0, changes = 0, rejected = 0 }
  local writes = matchPublished(collection, decisive)
  local matched = {}
  for _, w in ipairs(writes) do
    matched[w.uid] = true
  end
  outcome.unmatched = outcome.answered - countKeys(matched)
  if #writes > 0 then
    -- Full write access, so the colour labels land in the photographer's undo history.
    Catalog.write(catalog, "applying Quillaron approvals", function()
      for _, w in ipairs(writes) do
        local verdict = w.entry
        w.photo:setPropertyForPlugin(_PLUGIN, "approval", Feedback.approvalSummary(verdict))
        -- A verdict without a note clears the note of an earlier one.
        w.photo:setPropertyForPlugin(_PLUGIN, "approvalNote", isText(verdict.note) and verdict.note or nil)
        if options.colorLabels then
          w.photo:setRawMetadata("colorNameForLabel", Feedback.DECISION_LABELS[verdict.decision])
        end
      end
    end)
    for _, w in ipairs(writes) do
      outcome.applied = outcome.applied + 1
      outcome[w.entry.decision] = outcome[w.entry.decision] + 1
    end
  end
  return outcome
end

function M.approvalSummaryText(outcome)
  if outcome.answered == 0 then
    return "Nobody has answered this gallery yet."
  end
  local text = string.format("Applied %d approvals: %d accepted, %d with changes, %d rejected.", outcome.applied,
    outcome.accepted, outcome.changes, outcome.rejected)
  if outcome.unmatched > 0 then
    text = text .. string.format("\n%d answers name photos that are not in this collection.", outcome.unmatched)
  end
  return text
end

---------------------------------------------------------------------------
-- Picks

-- Picks flow up with each declared version at publish and down only through this
-- action, so the two sides never rewrite each other in a loop.
function M.applyHighlights(catalog, collection, options)
  options = options or {}
  local list, failure = readGallery(collection, "/v1/lightroom/galleries/%s/highlights", "Could not read the picks: ")
  if not list then
    return nil, failure
  end
  local items = Feedback.indexByUid(list)
  local outcome = { picked = 0, applied = 0, manual = 0 }
  for _, item in pairs(items) do
    if item.highlighted == true then
      outcome.picked = outcome.picked + 1
    end
  end
  local writes = matchPublished(collection, items)
  if #writes > 0 then
    Catalog.write(catalog, "pulling Quillaron picks", function()
      for _, w in ipairs(writes) do
        if w.entry.highlighted == true then
          w.photo:setPropertyForPlugin(_PLUGIN, "highlight", "Pick")
          if options.flags then
            w.photo:setRawMetadata("pickStatus", 1)
          end
          if options.colorLabel then
            w.photo:setRawMetadata("colorNameForLabel", options.colorLabel)
          end
        else
          -- The flag and label of an unpicked photo are the photographer's.
          w.photo:setPropertyForPlugin(_PLUGIN, "highlight", nil)
        end
      end
    end)
    for _, w in ipairs(writes) do
      if w.entry.highlighted == true then
        outcome.applied = outcome.applied + 1
        if w.entry.source == "manual" then
          outcome.manual = outcome.manual + 1
        end
      end
    end
  end
  return outcome
end

function M.highlightSummaryText(outcome)
  if outcome.picked == 0 then
    return "Nothing in this gallery is picked yet."
  end
  local text = string.format("Marked %d of %d picked photos in this collection.", outcome.applied, outcome.picked)
  if outcome.manual > 0 then
    text = text .. string.format("\n%d of them were picked by hand in Studio.", outcome.manual)
  end
  return text
end

---------------------------------------------------------------------------
-- Structure

local function readRemoteTree(session)
  local result = Api.get(session, "/v1/lightroom/libraries")
  if not result.ok then
    return nil, "Could not read the libraries: " .. tostring(result.message)
  end
  local libraries = {}
  for _, library in ipairs(listOf(result.data)) do
    if type(library) == "table" and isText(library.id) then
      result = Api.get(session, Api.path("/v1/lightroom/libraries/%s/albums", library.id))
      if not result.ok then
        return nil, "Could not read the albums: " .. tostring(result.message)
      end
      local albums = {}
      for _, album in ipairs(listOf(result.data)) do
        if type(album) == "table" and isText(album.id) then
          result = Api.get(session, Api.path("/v1/lightroom/libraries/%s/albums/%s/galleries", library.id, album.id))
          if not result.ok then
            return nil, "Could not read the galleries: " .. tostring(result.message)
          end
          albums[#albums + 1] = { id = album.id, title = album.title, galleries = listOf(result.data) }
        end
      end
      libraries[#libraries + 1] = { id = library.id, title = library.title, albums = albums }
    end
  end
  return libraries
end

local function collectionBinding(collection)
  local summary = collection:getCollectionInfoSummary() or {}
  return Collections.galleryIdOf({
    collectionSettings = summary.collectionSettings,
    remoteId = Collections.remoteIdOf(collection:getRemoteId()),
  })
end

local function setBinding(set)
  return Collections.remoteIdOf(set:getRemoteId())
end

-- What the publish service already binds, at any depth.
local function readExistingTree(service)
  local existing = { sets = {}, collections = {}, setById = {} }
  local function walk(container)
    for _, set in ipairs(listOf(container:getChildCollectionSets())) do
      local id = setBinding(set)
      if id then
        existing.sets[id] = true
        existing.setById[id] = existing.setById[id] or set
      end
      walk(set)
    end
    for _, collection in ipairs(listOf(container:getChildCollections())) do
      local id = collectionBinding(collection)
      if id then
        existing.collections[id] = true
      end
    end
  end
  walk(service)
  return existing
end

-- Asks Lightroom to return an existing item of the same name, but takes it only while
-- it is bound to nothing or to this very id; one bound elsewhere is never re-bound.
-- Lightroom refuses a second sibling of the same name: then nothing is made.
local function bindOrCreate(service, kind, name, parent, remoteId)
  local create = kind == "gallery" and service.createPublishedCollection or service.createPublishedCollectionSet
  local binding = kind == "gallery" and collectionBinding or setBinding
  local ok, node = pcall(create, service, name, parent, true)
  if ok and node then
    local bound = binding(node)
    if bound ~= nil and bound ~= remoteId then
      ok, node = pcall(create, service, name, parent, false)
    end
  end
  if not ok or not node then
    return nil
  end
  node:setRemoteId(remoteId)
  return node
end

local function applyStructure(service, plan, existing)
  local made = {}
  local counts = { libraries = 0, albums = 0, galleries = 0 }
  local countKey = { library = "libraries", album = "albums", gallery = "galleries" }
  local skipped = {}
  for _, creation in ipairs(plan.creations) do
    local parent, placeable = nil, true
    if creation.parentRemoteId then
      parent = made[creation.parentRemoteId] or existing.setById[creation.parentRemoteId]
      -- Its parent was not made: placed elsewhere it would stand for something else.
      placeable = parent ~= nil
    end
    local node = placeable and bindOrCreate(service, creation.kind, creation.name, parent, creation.remoteId)
    if node then
      if creation.kind ~= "gallery" then
        made[creation.remoteId] = node
      end
      counts[countKey[creation.kind]] = counts[countKey[creation.kind]] + 1
    else
      skipped[#skipped + 1] = { kind = creation.kind, name = creation.name }
    end
  end
  plan.counts, plan.skipped = counts, skipped
end

function M.pullStructure(catalog, service)
  local session = Auth.session(service:getPublishSettings())
  if not session then
    return nil, NO_TOKEN
  end
  local remote, failure = readRemoteTree(session)
  if not remote then
    return nil, failure
  end
  local existing = readExistingTree(service)
  local plan = Collections.structurePlan(remote, existing)
  if #plan.creations > 0 then
    Catalog.write(catalog, "pulling the structure from Quillaron", function()
      applyStructure(service, plan, existing)
    end)
  end
  return plan
end

---------------------------------------------------------------------------
-- The actions and the menu

local function startAction(name, work)
  LrTasks.startAsyncTask(function()
    local ok, err = LrFunctionContext.pcallWithContext(name, work)
    if not ok then
      message(tostring(err), "critical")
    end
  end, name)
end

local function runCollectionAction(name, selectText, work, failureStyle, summaryText)
  startAction(name, function()
    local catalog = LrApplication.activeCatalog()
    local collection = M.selectedCollection(catalog)
    if not collection then
      message(selectText, "info")
      return
    end
    local outcome, failure = work(catalog, collection)
    if not outcome then
      message(failure, failureStyle)
      return
    end
    message(summaryText(outcome), "info")
  end)
end

-- Restore mapping.
function M.run()
  runCollectionAction("Quillaron mapping", SELECT.mapping, M.restore, "warning", M.restoreSummaryText)
end

function M.runApprovals(colorLabels)
  runCollectionAction("Quillaron approvals", SELECT.approvals, function(catalog, collection)
    return M.applyApprovals(catalog, collection, { colorLabels = colorLabels == true })
  end, "warning", M.approvalSummaryText)
end

function M.runHighlights(options)
  runCollectionAction("Quillaron picks", SELECT.highlights, function(catalog, collection)
    return M.applyHighlights(catalog, collection, options)
  end, "critical", M.highlightSummaryText)
end

function M.runStructure()
  startAction("Quillaron structure", function()
    local catalog = LrApplication.activeCatalog()
    local services = listOf(catalog:getPublishServices(_PLUGIN.id))
    if #services == 0 then
      message(NO_SERVICE, "info")
      return
    end
    if #services > 1 then
      message(MANY_SERVICES, "warning")
      return
    end
    local plan, failure = M.pullStructure(catalog, services[1])
    if not plan then
      message(failure, "warning")
      return
    end
    message(Collections.structureSummary(plan), "info")
  end)
end

local function pickColorOf(value)
  for _, choice in ipairs(M.PICK_COLORS) do
    if choice.value == value and value ~= "none" then
      return value
    end
  end
  return nil
end

-- One entry with a choice inside serves all actions: Lightroom may not see a script
-- newly added to an installed plug-in, while the one it has known from the first load
-- always works.
function M.runMenu()
  LrFunctionContext.callWithContext("Sync with Quillaron", function(context)
    local props = LrBinding.makePropertyTable(context)
    props.action = "approvals"
    props.colorLabels = true
    props.pickFlags = false
    props.pickColor = "none"

    local f = LrView.osFactory()
    local bind = LrView.bind
    local function chosen(action)
      return bind { key = "action", transform = function(value) return value == action end }
    end
    local function explanation(text)
      return f:row { f:spacer { width = 20 }, f:static_text { title = text, width_in_chars = 60, height_in_lines = 2 } }
    end

    local contents = f:column {
      bind_to_object = props,
      f:radio_button { title = "Apply approvals to the selected collection", value = bind "action",
        checked_value = "approvals" },
      f:row { f:spacer { width = 20 }, f:checkbox {
        title = "Also set colour labels (green = accepted, yellow = changes, red = rejected)",
        value = bind "colorLabels", enabled = chosen("approvals") } },
      explanation("Reads the managers' signed answers from the approval gallery and writes them into the "
        .. "\"Approval\" field of each photo — filterable in the Library Filter."),
      f:radio_button { title = "Restore mapping for the selected collection", value = bind "action",
        checked_value = "mapping" },
      explanation("Marks the photos already in the gallery as published, without uploading anything."),
      f:radio_button { title = "Pull the photographer's picks into the selected collection", value = bind "action",
        checked_value = "highlights" },
      f:row { f:spacer { width = 20 },
        f:checkbox { title = "Also flag the picked photos", value = bind "pickFlags", enabled = chosen("highlights") },
        f:static_text { title = "Colour label:", enabled = chosen("highlights") },
        f:popup_menu { items = M.PICK_COLORS, value = bind "pickColor", enabled = chosen("highlights") } },
      explanation("Writes \"Pick\" into the \"Quillaron pick\" field of every photo you marked as a pick in "
        .. "Studio — filterable in the Library Filter. Photos that are not picked are left with their flag and "
        .. "label untouched."),
      f:radio_button { title = "Pull structure from Quillaron", value = bind "action", checked_value = "structure" },
      explanation("Recreates libraries, albums and galleries in the Publish Services panel — nothing is deleted."),
    }

    local answer = LrDialogs.presentModalDialog({ title = "Sync with Quillaron", contents = contents,
      actionVerb = "Run" })
    if answer ~= "ok" then
      return
    end
    local action = props.action
    if action == "approvals" then
      M.runApprovals(props.colorLabels == true)
    elseif action == "mapping" then
      M.run()
    elseif action == "highlights" then
      M.runHighlights({ flags = props.pickFlags == true, colorLabel = pickColorOf(props.pickColor) })
    elseif action == "structure" then
      M.runStructure()
    end
  end)
end

return M
