--[[
Rules for photo identities and for what sends a photo to be republished.

A photo's identity (its photoUid) is seeded once from Lightroom's uuid of the photo
and then kept, so a rename, a move or another export preset leave it alone. These
rules decide; the catalogue module reads and writes. Uses nothing of the SDK.
]]

local M = {}

local TOOLKIT_ID = "@QS_LR_TOOLKIT_ID@"

function M.isUid(value)
  return type(value) == "string" and #value == 32 and value:find("^%x+$") ~= nil
end

-- A stored value counts only while it still has the shape of a uid.
local function normalise(value)
  if type(value) ~= "string" then
    return nil
  end
  local v = value:match("^%s*(.-)%s*$"):lower()
  if M.isUid(v) then
    return v
  end
  return nil
end

-- Lightroom gives uuids in upper case with dashes, in one place wrapped in braces.
function M.seed(rawUuid)
  if type(rawUuid) ~= "string" then
    return nil, "Lightroom did not provide a photo identifier."
  end
  local compact = rawUuid:gsub("[%s%-{}]", ""):lower()
  if not M.isUid(compact) then
    return nil, string.format("Unexpected photo identifier: %q", rawUuid)
  end
  return compact
end

-- The identity an entry itself carries: nil when none is stored, when the stored value
-- is not a uid, or when it was inherited. Lightroom copies plug-in metadata into a new
-- virtual copy, so a copy made after its master was published carries the master's
-- uid; that is not its own identity.
function M.ownUid(entry)
  local stored = normalise(entry.stored)
  if stored ~= nil and stored == normalise(entry.masterStored) then
    return nil
  end
  return stored
end

-- entries: { key, stored, uuid, masterStored } in batch order.
-- Answers { uids = key -> uid, writes = { {key, uid} }, failures = { {key, message} } }.
function M.plan(entries)
  local owner, uids, writes, failures = {}, {}, {}, {}

  local function claim(key, uid, needsWrite)
    owner[uid] = key
    uids[key] = uid
    if needsWrite then
      writes[#writes + 1] = { key = key, uid = uid }
    end
  end

  for _, entry in ipairs(entries) do
    local key = entry.key
    local stored = M.ownUid(entry)
    local claimed = false
    if stored and (owner[stored] == nil or owner[stored] == key) then
      -- Rewritten only when the catalogue's spelling differs from the service's.
      claim(key, stored, entry.stored ~= stored)
      claimed = true
    end
    if not claimed then
      local uid, message = M.seed(entry.uuid)
      if not uid then
        failures[#failures + 1] = { key = key, message = message }
      elseif owner[uid] ~= nil and owner[uid] ~= key then
        failures[#failures + 1] = {
          key = key,
          message = string.format("The photo has the same identifier as another in this batch (%s).", uid),
        }
      else
        claim(key, uid, true)
      end
    end
  end
  return { uids = uids, writes = writes, failures = failures }
end

-- Ordinary metadata republishes; custom metadata does not, and this plug-in's own
-- fields are excluded by name too, so writing identities, verdicts or picks never
-- asks for a republish even if another plug-in turns custom metadata back on.
function M.republishTriggers()
  local triggers = { default = true, customMetadata = false }
  triggers[TOOLKIT_ID .. ".*"] = false
  triggers[TOOLKIT_ID .. ".photoUid"] = false
  return triggers
end

return M
