--[[
The plug-in's only door to the network.

Every outcome, refusals and dropped connections included, comes back as one result
record ({ ok, status, data, code, message, retryAfterSeconds }), so callers act on
codes instead of catching errors. Must run inside a task: every call yields.
]]

local LrHttp = import "LrHttp"
local LrDate = import "LrDate"

local Json = require "QuillaronJson"

local M = {}

local TIMEOUT = 60
local UPLOAD_TIMEOUT = 900 -- a 50 MB file on a poor line, with retries, takes minutes

local function posixNow()
  return math.floor(LrDate.timeToPosixDate(LrDate.currentTime()))
end

local keyCounter = 0

-- One key per user action, reused for every retry of that request, so the service
-- can tell a repeat from a new write.
function M.operationKey(kind)
  keyCounter = keyCounter + 1
  return string.format("lr:%s:%d:%d:%d", kind, posixNow(), keyCounter, math.random(100000, 999999))
end

local function encodeByte(c)
  return string.format("%%%02X", c:byte())
end

local function segment(value)
  local text = tostring(value)
  -- A segment of dots would climb the path once the server normalises it.
  if text:find("^%.*$") then
    return (text:gsub(".", encodeByte))
  end
  return (text:gsub("[^%w%-%._~:]", encodeByte))
end

-- A service path with ids in it. The ids come from the service's answers and from
-- the catalogue: each is one path segment, so none can change where a request goes.
function M.path(template, ...)
  local ids = { ... }
  local n = 0
  return (template:gsub("%%s", function()
    n = n + 1
    return segment(ids[n])
  end))
end

local function retryAfterHeader(headers)
  for _, h in ipairs(headers) do
    if type(h) == "table" and type(h.field) == "string" and h.field:lower() == "retry-after" then
      -- Digits only: tonumber would read the locale's decimal point, and an HTTP date
      -- gives no number of seconds.
      local digits = type(h.value) == "string" and h.value:match("^%s*(%d+)%s*$")
      return digits and tonumber(digits) or nil
    end
  end
  return nil
end

local function transport(message)
  return { ok = false, status = 0, code = "TRANSPORT", message = message }
end

local function interpret(body, headers)
  if type(headers) ~= "table" then
    return transport("no response from the server")
  end
  local sdkError = headers.error
  if sdkError ~= nil then
    local message = "network error"
    if type(sdkError) == "table" then
      if sdkError.name ~= nil and tostring(sdkError.name) ~= "" then
        message = tostring(sdkError.name)
      elseif sdkError.errorCode ~= nil then
        message = tostring(sdkError.errorCode)
      end
    end
    return transport(message)
  end
  local status = tonumber(headers.status) or 0
  local decoded
  if type(body) == "string" and body ~= "" then
    decoded = Json.tryDecode(body)
  end
  local envelope = type(decoded) == "table" and decoded ~= Json.null and decoded or nil
  if status >= 200 and status <= 299 then
    local data = envelope and envelope.data
    if data == Json.null then
      data = nil
    end
    return { ok = true, status = status, data = data }
  end
  local code, message = "HTTP_" .. status, "request failed"
  local err = envelope and envelope.error
  if type(err) == "table" and err ~= Json.null then
    if type(err.code) == "string" and err.code ~= "" then
      code = err.code
    end
    if type(err.message) == "string" and err.message ~= "" then
      message = err.message
    end
  end
  return {
    ok = false,
    status = status,
    code = code,
    message = message,
    retryAfterSeconds = retryAfterHeader(headers),
  }
end

local function headerList(token)
  local headers = { { field = "Accept", value = "application/json" } }
  if token then
    headers[#headers + 1] = { field = "Authorization", value = "Bearer " .. token }
  end
  return headers
end

local function sendJson(origin, token, path, payload)
  local body = Json.encode(payload)
  -- Without an explicit type Lightroom sends bodies as text/plain.
  local headers = headerList(token)
  headers[#headers + 1] = { field = "Content-Type", value = "application/json" }
  headers[#headers + 1] = { field = "Content-Length", value = tostring(#body) }
  return interpret(LrHttp.post(origin .. path, body, headers, "POST", TIMEOUT))
end

function M.get(session, path)
  return interpret(LrHttp.get(session.origin .. path, headerList(session.token), TIMEOUT))
end

function M.post(session, path, payload)
  return sendJson(session.origin, session.token, path, payload)
end

-- For the one call made before a token exists: redeeming a connect approval.
function M.postOpen(origin, path, payload)
  return sendJson(origin, nil, path, payload)
end

function M.putBytes(session, path, bytes, contentType)
  local headers = headerList(session.token)
  headers[#headers + 1] = { field = "Content-Type", value = contentType }
  headers[#headers + 1] = { field = "Content-Length", value = tostring(#bytes) }
  return interpret(LrHttp.post(session.origin .. path, bytes, headers, "PUT", UPLOAD_TIMEOUT, #bytes))
end

-- Seconds to wait before repeating a failed request, or nil when a repeat would not help.
function M.retryAfter(result)
  if result.ok then
    return nil
  end
  if result.code == "RATE_LIMITED" then
    return result.retryAfterSeconds or 60
  end
  if result.code == "TRANSPORT" or (tonumber(result.status) or 0) >= 500 then
    return 5
  end
  return nil
end

return M
