--[[
What recipients did with published photos, as Lightroom's comment panel and rating
column show it: time stamps, batches, indexing by photo uid, and the rendering and
ranking of the managers' approval verdicts. Uses nothing of the SDK.
]]

local Manifest = require "QuillaronManifest"

local M = {}

-- The service refuses a larger batch with 400 rather than truncating it.
M.BATCH_LIMIT = 50

M.DECISION_MARKS = { accepted = "✓", changes = "✎", rejected = "✗" }
M.DECISION_WORDS = { accepted = "Accepted", changes = "Changes requested", rejected = "Rejected" }
M.DECISION_LABELS = { accepted = "green", changes = "yellow", rejected = "red" }
-- The strongest verdict decides: a rejection outranks a request for changes.
local SEVERITY = { accepted = 1, changes = 2, rejected = 3 }

local function isText(value)
  return type(value) == "string" and value ~= ""
end

local function daysFromCivil(y, m, d)
  if m <= 2 then
    y = y - 1
  end
  local era = math.floor(y / 400)
  local yoe = y - era * 400
  local doy = math.floor((153 * ((m + 9) % 12) + 2) / 5) + d - 1
  local doe = yoe * 365 + math.floor(yoe / 4) - math.floor(yoe / 100) + doy
  return era * 146097 + doe - 719468
end

-- Seconds since 1970 of a service time stamp ("2026-08-15T20:02:02.933Z"), or nil. The
-- machine's time zone is never used; the fraction is dropped. An unreadable stamp
-- gives nil, so the comment shows without a date rather than with a wrong one.
function M.isoToPosix(text)
  if type(text) ~= "string" then
    return nil
  end
  local y, mo, d, h, mi, s = text:match("^(%d%d%d%d)%-(%d%d)%-(%d%d)T(%d%d):(%d%d):(%d%d)[%d%.Z]*$")
  if not y then
    return nil
  end
  y, mo, d, h, mi, s = tonumber(y), tonumber(mo), tonumber(d), tonumber(h), tonumber(mi), tonumber(s)
  if mo < 1 or mo > 12 or d < 1 or d > 31 or h > 23 or mi > 59 or s > 60 then
    return nil
  end
  return daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s
end

function M.chunk(list, size)
  if type(size) ~= "number" or size < 1 or size ~= math.floor(size) or size == math.huge then
    error("batch size must be a positive integer", 0)
  end
  return Manifest.chunk(list, size)
end

-- Photos never published have no remote id and are not asked about.
function M.remoteIdsOf(photoInfos)
  local ids = {}
  for _, info in ipairs(photoInfos or {}) do
    if type(info) == "table" and isText(info.remoteId) then
      ids[#ids + 1] = info.remoteId
    end
  end
  return ids
end

function M.indexByUid(items, map)
  map = map or {}
  for _, item in ipairs(type(items) == "table" and items or {}) do
    if type(item) == "table" and type(item.photoUid) == "string" then
      map[item.photoUid] = item
    end
  end
  return map
end

local function knownDecision(approval)
  return type(approval) == "table" and SEVERITY[approval.decision] ~= nil
end

-- A verdict as a panel comment; nil for a decision this plug-in does not know, so a
-- decision added later on the service does not break the panel.
function M.approvalComment(approval)
  if not knownDecision(approval) then
    return nil
  end
  local decision = approval.decision
  local text = M.DECISION_MARKS[decision] .. " " .. M.DECISION_WORDS[decision]
  if isText(approval.note) then
    text = text .. ": " .. approval.note
  end
  if isText(approval.galleryTitle) then
    text = text .. " (" .. approval.galleryTitle .. ")"
  end
  return {
    commentId = "approval:" .. tostring(approval.id),
    commentText = text,
    realname = approval.signedBy,
    createdAt = approval.submittedAt,
  }
end

-- The service lists newest first, so among equal severities the newest signature stands.
function M.decisiveApproval(approvals)
  local best
  for _, approval in ipairs(type(approvals) == "table" and approvals or {}) do
    if knownDecision(approval) and (not best or SEVERITY[approval.decision] > SEVERITY[best.decision]) then
      best = approval
    end
  end
  return best
end

function M.decisiveByUid(items)
  local groups, order = {}, {}
  for _, item in ipairs(type(items) == "table" and items or {}) do
    if type(item) == "table" and type(item.photoUid) == "string" then
      if not groups[item.photoUid] then
        groups[item.photoUid] = {}
        order[#order + 1] = item.photoUid
      end
      table.insert(groups[item.photoUid], item)
    end
  end
  local decisive = {}
  for _, uid in ipairs(order) do
    decisive[uid] = M.decisiveApproval(groups[uid])
  end
  return decisive
end

-- What the photo's "Approval" field shows.
function M.approvalSummary(approval)
  if not knownDecision(approval) then
    return nil
  end
  local text = M.DECISION_WORDS[approval.decision]
  if isText(approval.signedBy) then
    text = text .. " — " .. approval.signedBy
  end
  if type(approval.submittedAt) == "string" and approval.submittedAt:find("^%d%d%d%d%-%d%d%-%d%d") then
    text = text .. ", " .. approval.submittedAt:sub(1, 10)
  end
  return text
end

return M
