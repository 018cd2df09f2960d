--[[
A gallery's manifest: every photo of the collection, in the photographer's order,
each pointing at a stored version of that photo. A publish always sends the whole
target state, never a change list, so two clients can be reconciled at activation.
Uses nothing of the SDK.
]]

local M = {}

-- A limit of the request body and of resuming: a dropped connection costs one chunk.
M.CHUNK_MAX_ITEMS = 90

local PREFIX = "QuillaronManifest: "

local function isWhole(n, least)
  return type(n) == "number" and n == math.floor(n) and n >= least and n < math.huge
end

local function isSha(value)
  return #value == 64 and value:find("^%x+$") ~= nil
end

function M.item(fields)
  for _, name in ipairs({ "photoUid", "versionUid", "contentSha256" }) do
    local value = fields[name]
    if type(value) ~= "string" or value == "" then
      error(PREFIX .. name .. " must be a non-empty string", 0)
    end
  end
  if not isSha(fields.contentSha256) then
    error(PREFIX .. "contentSha256 must be 64 hex characters", 0)
  end
  if not isWhole(fields.position, 0) then
    error(PREFIX .. "position must be a non-negative integer", 0)
  end
  if type(fields.downloadEnabled) ~= "boolean" then
    error(PREFIX .. "downloadEnabled must be a boolean", 0)
  end
  return {
    photoUid = fields.photoUid,
    versionUid = fields.versionUid,
    contentSha256 = fields.contentSha256,
    position = fields.position,
    downloadEnabled = fields.downloadEnabled,
  }
end

-- Positions are assigned here and nowhere else: 0-based and dense, since the service
-- holds them unique and a gap would show a recipient an unexplained jump.
function M.build(entries)
  if type(entries) ~= "table" then
    error(PREFIX .. "entries must be a table", 0)
  end
  local items = {}
  for n, entry in ipairs(entries) do
    items[n] = M.item({
      photoUid = entry.photoUid,
      versionUid = entry.versionUid,
      contentSha256 = entry.contentSha256,
      position = n - 1,
      downloadEnabled = entry.downloadEnabled == true,
    })
  end
  return items
end

-- Consecutive slices; the last is short, never padded; nothing gives no chunks.
function M.chunk(items, size)
  size = size or M.CHUNK_MAX_ITEMS
  if not isWhole(size, 1) then
    error(PREFIX .. "chunk size must be a positive integer", 0)
  end
  local chunks = {}
  for first = 1, #items, size do
    local slice = {}
    for i = first, math.min(first + size - 1, #items) do
      slice[#slice + 1] = items[i]
    end
    chunks[#chunks + 1] = slice
  end
  return chunks
end

-- Identical bytes of two photos are two versions: deduplication stays within one
-- photo, so deleting one photo never takes another's pixels with it.
function M.versionUid(photoUid, digest)
  return photoUid .. ":" .. digest
end

-- A republish reads the digest of a photo not rendered again out of its version uid.
function M.shaOf(versionUid)
  if type(versionUid) ~= "string" then
    return nil
  end
  local digest = versionUid:match(":([^:]*)$")
  if digest and isSha(digest) then
    return digest
  end
  return nil
end

function M.versionUids(items)
  local seen, out = {}, {}
  for _, item in ipairs(items) do
    local uid = item.versionUid
    if uid ~= nil and not seen[uid] then
      seen[uid] = true
      out[#out + 1] = uid
    end
  end
  return out
end

return M
