--[[
What a published collection or set stands for on the service.

The service's tree is library -> album -> gallery; Lightroom gives a publish service
two levels of sets. An outer set is a library, a set inside it an album, and a
collection inside that a gallery. These rules decide from what Lightroom hands the
callbacks, without asking the service. Uses nothing of the SDK.
]]

local M = {}

M.TITLE_MAX_CHARS = 120

-- In the order of the dialog's list; "deleted" is never offered.
M.STATUSES = {
  { value = "draft", title = "Draft — nobody sees it yet" },
  { value = "published", title = "Published" },
  { value = "hidden", title = "Hidden — reachable only by a direct link" },
  { value = "archived", title = "Archived" },
}
M.VISIBILITIES = {
  { value = "public", title = "Public in its album" },
  { value = "private", title = "Private — granted by hand" },
}
-- What the service uses when the plug-in sends nothing.
M.DEFAULT_STATUS = "published"
M.DEFAULT_VISIBILITY = "public"

local function valueSet(list)
  local set = {}
  for _, entry in ipairs(list) do
    set[entry.value] = true
  end
  return set
end

local ALLOWED = {
  status = valueSet(M.STATUSES),
  visibility = valueSet(M.VISIBILITIES),
}
function M.isStatus(value)
  return ALLOWED.status[value] == true
end

function M.isVisibility(value)
  return ALLOWED.visibility[value] == true
end

-- Each state field with the field that remembers what the service last had.
local STATE_FIELDS = {
  { field = "status", seen = "statusSeen" },
  { field = "visibility", seen = "visibilitySeen" },
}

local function emptyWalk()
  return nil
end

-- Lightroom's observable tables (property tables, collection settings) give nothing to
-- the built-in pairs; they carry a pairs method of their own.
function M.iterate(t)
  local kind = type(t)
  if kind ~= "table" and kind ~= "userdata" then
    return emptyWalk
  end
  local ok, walker = pcall(function() return t.pairs end)
  if ok and type(walker) == "function" then
    return walker(t)
  end
  if kind == "table" then
    return pairs(t)
  end
  return emptyWalk
end

local function isStorable(value)
  local kind = type(value)
  return kind == "string" or kind == "number" or kind == "boolean"
end

-- Lightroom stores collection settings only as text, numbers and booleans.
function M.sanitizeSettings(t)
  local out = {}
  for k, v in M.iterate(t) do
    if type(k) == "string" and isStorable(v) then
      out[k] = v
    end
  end
  return out
end

-- Keys whose values Lightroom cannot store (collected first: a walk must not see its
-- table change under it).
function M.unstorableKeys(t)
  local keys = {}
  for k, v in M.iterate(t) do
    if type(k) ~= "string" or not isStorable(v) then
      keys[#keys + 1] = k
    end
  end
  return keys
end

local function isText(value)
  return type(value) == "string" and value ~= ""
end

local function field(t, key)
  if type(t) ~= "table" and type(t) ~= "userdata" then
    return nil
  end
  return t[key]
end

-- What the photographer chose in Lightroom and the service has not taken yet. The
-- service's current value is subtracted, so a gallery just created with that state is
-- not set a second time. Nil when nothing is pending: the caller then sends nothing.
function M.pendingState(settings, remote)
  local pending
  for _, f in ipairs(STATE_FIELDS) do
    local value = field(settings, f.field)
    if ALLOWED[f.field][value] and value ~= field(settings, f.seen) and value ~= field(remote, f.field) then
      pending = pending or {}
      pending[f.field] = value
    end
  end
  return pending
end

-- The settings changes that take the service's state, or nil. A change made in
-- Lightroom and not sent yet is never overwritten by the service's value.
function M.adoptState(settings, remote)
  local changes
  local function set(key, value)
    changes = changes or {}
    changes[key] = value
  end
  for _, f in ipairs(STATE_FIELDS) do
    local remoteValue = field(remote, f.field)
    if ALLOWED[f.field][remoteValue] then
      local value, seen = field(settings, f.field), field(settings, f.seen)
      if value == remoteValue then
        if seen ~= remoteValue then
          set(f.field, remoteValue)
          set(f.seen, remoteValue)
        end
      elseif value == seen then
        set(f.field, remoteValue)
        set(f.seen, remoteValue)
      end
    end
  end
  return changes
end

-- After a successful send both the field and its seen field hold the sent value.
function M.acceptedState(pending)
  local changes
  for _, f in ipairs(STATE_FIELDS) do
    local value = field(pending, f.field)
    if value ~= nil then
      changes = changes or {}
      changes[f.field] = value
      changes[f.seen] = value
    end
  end
  return changes
end

function M.notifyRecipients(collectionSettings, serviceSettings)
  return field(collectionSettings, "notifyRecipients") == true or field(serviceSettings, "notifyRecipients") == true
end

-- Earlier layouts let one set stand for an album of a known library: its remote id
-- was "<library id>/<album id>".
function M.encodeAlbumRef(libraryId, albumId)
  if not isText(libraryId) or not isText(albumId) or libraryId:find("/", 1, true) or albumId:find("/", 1, true) then
    return nil
  end
  return libraryId .. "/" .. albumId
end

function M.decodeAlbumRef(ref)
  if type(ref) ~= "string" then
    return nil
  end
  local libraryId, albumId = ref:match("^([^/]+)/([^/]+)$")
  if not libraryId then
    return nil
  end
  return libraryId, albumId
end

local function trim(text)
  return (text:gsub("^%s+", ""):gsub("%s+$", ""))
end

-- Characters, not bytes: a Polish title of 120 letters is twice as many bytes.
local function charCount(text)
  local _, continuation = text:gsub("[\128-\191]", "")
  return #text - continuation
end

function M.validateName(name)
  if type(name) ~= "string" or name:find("^%s*$") then
    return false, "The name cannot be empty."
  end
  if charCount(trim(name)) > M.TITLE_MAX_CHARS then
    return false, string.format("The name can be at most %d characters.", M.TITLE_MAX_CHARS)
  end
  return true
end

-- Approval albums are marked by their name; the marker stays part of the title.
function M.albumKindOf(name)
  if type(name) == "string" and name:lower():find("%(%s*akceptacja%s*%)%s*$") then
    return "approval"
  end
  return "standard"
end

function M.remoteIdOf(remoteId)
  if type(remoteId) == "number" then
    return tostring(remoteId)
  end
  if not isText(remoteId) then
    return nil
  end
  local _, albumId = M.decodeAlbumRef(remoteId)
  return albumId or remoteId
end

local function parentsOf(info)
  local parents = field(info, "parents")
  if type(parents) ~= "table" then
    return {}
  end
  return parents
end

local DEFAULT_COLLECTION = "The default collection does not publish to Quillaron. Create a \"library\" set with "
  .. "an \"album\" set inside, and move the collection there."
local NOT_IN_ALBUM = "This collection is not inside an album. The Quillaron structure is library → album → "
  .. "gallery, so the collection must sit in an album set."
local TOO_DEEP = "Quillaron has three levels: library, album and gallery. Move the collection up."
local DIRECTLY_IN = "The collection sits directly in \"%s\". Create a collection set for the album inside it "
  .. "and move this collection there."

-- Where a published collection publishes to.
function M.placementOf(info)
  local parents = parentsOf(info)
  if #parents == 0 then
    return { ok = false, message = field(info, "isDefaultCollection") and DEFAULT_COLLECTION or NOT_IN_ALBUM }
  end
  if #parents > 2 then
    return { ok = false, message = TOO_DEEP }
  end
  if #parents == 2 then
    local library, album = parents[1], parents[2]
    return {
      ok = true,
      libraryId = M.remoteIdOf(library.remoteCollectionId),
      libraryTitle = library.name,
      albumId = M.remoteIdOf(album.remoteCollectionId),
      albumTitle = album.name,
      albumKind = M.albumKindOf(album.name),
      localCollectionId = album.localCollectionId,
    }
  end
  local set = parents[1]
  local libraryId, albumId = M.decodeAlbumRef(set.remoteCollectionId)
  if libraryId then
    return {
      ok = true,
      libraryId = libraryId,
      albumId = albumId,
      albumTitle = set.name,
      albumKind = M.albumKindOf(set.name),
      localCollectionId = set.localCollectionId,
    }
  end
  return { ok = false, message = string.format(DIRECTLY_IN, set.name or "?") }
end

function M.galleryIdOf(info)
  local galleryId = field(field(info, "collectionSettings"), "galleryId")
  if isText(galleryId) then
    return galleryId
  end
  local remoteId = field(info, "remoteId")
  if isText(remoteId) then
    return remoteId
  end
  return nil
end

-- What a rename in Lightroom renames on the service; nil when it stays local (the
-- default collection, or something never published).
function M.renameTargetOf(info)
  if field(info, "isDefaultCollection") then
    return nil
  end
  local depth = #parentsOf(info)
  if depth >= 2 then
    local galleryId = M.galleryIdOf(info)
    return galleryId and "gallery" or nil, galleryId
  end
  local id = M.remoteIdOf(field(info, "remoteId"))
  if not id then
    return nil
  end
  return depth == 1 and "album" or "library", id
end

---------------------------------------------------------------------------
-- Structure pulled from the service

local FALLBACK_NAMES = { library = "Quillaron", album = "Album", gallery = "Gallery" }

local function nameOf(item, kind)
  local title = field(item, "title")
  if isText(title) then
    return title
  end
  return FALLBACK_NAMES[kind]
end

local function listOf(value)
  return type(value) == "table" and value or {}
end

-- remote: libraries, each { id, title, albums = { { id, title, galleries = { { id, title } } } } };
-- existing: { sets = remote id -> true, collections = remote id -> true }.
-- Matching is by id only: a set with an album's name is somebody's own set, and a
-- rename in Studio must not orphan a binding.
function M.structurePlan(remote, existing)
  existing = existing or {}
  local sets, collections = existing.sets or {}, existing.collections or {}
  local plan = { creations = {}, counts = { libraries = 0, albums = 0, galleries = 0 } }
  local function add(kind, item, parentRemoteId, countKey)
    plan.creations[#plan.creations + 1] = {
      kind = kind, remoteId = item.id, name = nameOf(item, kind), parentRemoteId = parentRemoteId,
    }
    plan.counts[countKey] = plan.counts[countKey] + 1
  end
  for _, library in ipairs(listOf(remote)) do
    if isText(field(library, "id")) then
      if not sets[library.id] then
        add("library", library, nil, "libraries")
      end
      for _, album in ipairs(listOf(library.albums)) do
        if isText(field(album, "id")) then
          if not sets[album.id] then
            add("album", album, library.id, "albums")
          end
          for _, gallery in ipairs(listOf(album.galleries)) do
            if isText(field(gallery, "id")) and not collections[gallery.id] then
              add("gallery", gallery, album.id, "galleries")
            end
          end
        end
      end
    end
  end
  return plan
end

-- plan.skipped (optional): { kind, name } of creations Lightroom would not make.
function M.structureSummary(plan)
  local counts = plan.counts
  local skipped = plan.skipped or {}
  local added = counts.libraries + counts.albums + counts.galleries
  local text
  if added == 0 and #skipped == 0 then
    return "The structure in Lightroom already matches Quillaron — nothing needed to be added."
  end
  text = string.format("Added: libraries %d, albums %d, galleries %d. Existing ones were left untouched.",
    counts.libraries, counts.albums, counts.galleries)
  if #skipped > 0 then
    local names = {}
    for i, s in ipairs(skipped) do
      names[i] = string.format("%s \"%s\"", s.kind, s.name)
    end
    text = text .. "\nNot added, because a set or collection of the same name in Lightroom already stands for "
      .. "something else, or it would sit inside one that was not added: " .. table.concat(names, ", ") .. "."
  end
  return text
end

return M
