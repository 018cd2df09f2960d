--[[
The decisions of a publish that need neither Lightroom nor the network: the export
settings recorded with a version, the progress caption, batch and window sizes, the
target manifest and the completeness check. Uses nothing of the SDK.
]]

local Json = require "QuillaronJson"
local Manifest = require "QuillaronManifest"

local M = {}

-- One question covers a window many times over; the service's limit.
M.MISSING_QUERY_MAX_ITEMS = 500
-- A dozen rendered files on disk buys one question and one batch of transfers per window.
M.TRANSFER_WINDOW = 12
-- Each upload holds a whole file in Lightroom's Lua memory; three lanes tripled the
-- peak until large galleries failed part-way.
M.UPLOAD_LANES = 1

local function isWhole(n, least)
  return type(n) == "number" and n == math.floor(n) and n >= least and n < math.huge
end

local function number(value)
  if type(value) == "number" and value == value then
    return value
  end
  return nil
end

function M.exportSettingsOf(settings)
  local quality = number(settings.LR_jpeg_quality) or 0.9
  -- Lightroom keeps a fraction; a hand-made preset may hold 0 to 100 already.
  if quality <= 1 then
    quality = quality * 100
  end
  quality = math.max(1, math.min(100, math.floor(quality + 0.5)))

  local longEdge = Json.null
  if settings.LR_size_doConstrain then
    local width, height = number(settings.LR_size_maxWidth) or 0, number(settings.LR_size_maxHeight) or 0
    local edge = math.max(width, height)
    if settings.LR_size_resizeType == "longEdge" and number(settings.LR_size_maxHeight) then
      edge = height
    end
    if edge > 0 and edge < math.huge then
      longEdge = math.floor(edge)
    end
  end
  return { format = "JPEG", quality = quality, longEdgePixels = longEdge, colorSpace = "sRGB" }
end

function M.progressCaption(done, total)
  if type(total) ~= "number" or not (total > 0) then
    return "Publishing to Quillaron…"
  end
  return string.format("Publishing to Quillaron: %d of %d", done, total)
end

function M.itemCountOf(entries)
  return #entries
end

function M.missingQueryBatches(versionUids, size)
  size = size or M.MISSING_QUERY_MAX_ITEMS
  if not isWhole(size, 1) then
    error("batch size must be a positive integer", 0)
  end
  return Manifest.chunk(versionUids, size)
end

-- Round robin, so all lanes finish together; lanes that got nothing are left out.
function M.lanesOf(items, count)
  count = count or M.UPLOAD_LANES
  if not isWhole(count, 1) then
    error("lane count must be a positive integer", 0)
  end
  local lanes = {}
  for n, item in ipairs(items) do
    local lane = (n - 1) % count + 1
    lanes[lane] = lanes[lane] or {}
    table.insert(lanes[lane], item)
  end
  local out = {}
  for lane = 1, count do
    if lanes[lane] then
      out[#out + 1] = lanes[lane]
    end
  end
  return out
end

function M.missingSet(versionUids)
  local set = {}
  for _, uid in ipairs(type(versionUids) == "table" and versionUids or {}) do
    if type(uid) == "string" then
      set[uid] = true
    end
  end
  return set
end

local function usable(version)
  return type(version) == "table" and type(version.versionUid) == "string" and version.versionUid ~= ""
    and type(version.contentSha256) == "string" and version.contentSha256 ~= ""
end

-- order: { photoUid, name } in the collection's order; rendered and stored: photo uid
-- -> { versionUid, contentSha256 }. A photo without a usable version is left out (not
-- left as a hole) and named in missing.
function M.targetManifest(order, rendered, stored)
  local entries, missing = {}, {}
  for _, photo in ipairs(order) do
    local uid = photo.photoUid
    local version = uid and (rendered[uid] or stored[uid])
    if usable(version) then
      entries[#entries + 1] = {
        photoUid = uid,
        versionUid = version.versionUid,
        contentSha256 = version.contentSha256,
        -- Downloads are a gallery policy set in Studio.
        downloadEnabled = false,
      }
    else
      local name = photo.name
      if type(name) ~= "string" or name == "" then
        name = uid or "?"
      end
      missing[#missing + 1] = name
    end
  end
  return entries, missing
end

function M.activationRefusal(declaredCount, entries)
  if #entries == declaredCount then
    return nil
  end
  return string.format("Uploaded %d of %d photos — the publication was not activated, and the previous gallery "
    .. "version is still active. Try publishing again.", #entries, declaredCount)
end

return M
