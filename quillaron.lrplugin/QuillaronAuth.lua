--[[
The plug-in token: keeping it, testing it, signing it out, and getting it through
the desktop program.

The token never goes into the catalogue. A publish service's settings (stored in the
catalogue in clear text) hold only the key of an entry in Lightroom's password store.
Connecting through the desktop program hands it only a challenge; the secret behind
it (the verifier) stays here and is presented to the service, over TLS, to collect
the token once the photographer approved the request in the app.
]]

local LrDate = import "LrDate"
local LrHttp = import "LrHttp"
local LrPasswords = import "LrPasswords"
local LrTasks = import "LrTasks"

local Api = require "QuillaronApi"

local M = {}

M.TOKEN_PREFIX = "@QS_LR_TOKEN_PREFIX@"
M.DEFAULT_ORIGIN = "@QS_LR_DEFAULT_API_ORIGIN@"

local SCHEME = "quillaron-studio"
local APPROVAL_WAIT = 120 -- the service keeps an approval for two minutes
local POLL_INTERVAL = 3 -- at most 40 questions per attempt, within the service's limit

local function isBlank(value)
  return type(value) ~= "string" or value:find("^%s*$") ~= nil
end

local function trim(value)
  return (value:gsub("^%s+", ""):gsub("%s+$", ""))
end

local function posixNow()
  return math.floor(LrDate.timeToPosixDate(LrDate.currentTime()))
end

-- The token goes into a request header: nothing but visible ASCII may reach it.
local function hasTokenCharacters(token)
  return token:find("^[!-~]+$") ~= nil
end

local function isPluginToken(token)
  return type(token) == "string" and token:sub(1, #M.TOKEN_PREFIX) == M.TOKEN_PREFIX
    and hasTokenCharacters(token)
end

local function isChallenge(value)
  return type(value) == "string" and #value == 64 and value:find("^[0-9a-f]+$") ~= nil
end

-- One per publish service, so two services in one catalogue never share an entry.
function M.newCredentialKey()
  return string.format("quillaron-token-%d-%d", posixNow(), math.random(100000, 999999))
end

function M.storeToken(key, token)
  if isBlank(key) then
    return nil, "missing credential key"
  end
  if isBlank(token) then
    return nil, "the token is empty"
  end
  -- A value copied from a browser often ends in a line feed.
  token = trim(token)
  -- Said before any request, so a recipient link's token pasted by mistake is named as such.
  if token:sub(1, #M.TOKEN_PREFIX) ~= M.TOKEN_PREFIX then
    return nil, "this is not a plug-in token — it should start with " .. M.TOKEN_PREFIX
  end
  if not hasTokenCharacters(token) then
    return nil, "the token holds spaces or other characters a token never has — copy it again from Studio"
  end
  LrPasswords.store(key, token)
  return key
end

function M.readToken(key)
  if isBlank(key) then
    return nil
  end
  local token = LrPasswords.retrieve(key)
  if isBlank(token) then
    return nil
  end
  return token
end

function M.signOut(session, key)
  local result = Api.post(session, "/v1/lightroom/session/revoke", { operationKey = Api.operationKey("revoke") })
  if not result.ok and result.code ~= "NOT_FOUND" and result.status ~= 404 then
    -- Keep the entry: a token that could not be revoked must not be forgotten while alive.
    return false, result.message
  end
  if not isBlank(key) then
    -- The password store cannot delete an entry; an empty one reads as no token.
    LrPasswords.store(key, "")
  end
  return true
end

function M.connectionCode(challenge)
  if not isChallenge(challenge) then
    return nil
  end
  return challenge:sub(1, 3):upper() .. "-" .. challenge:sub(4, 6):upper()
end

local function sha256Hex(digestKit, text)
  local digester = digestKit.SHA256.init()
  digester:update(text)
  local hex = digester:digest()
  if type(hex) ~= "string" then
    return nil
  end
  hex = hex:lower()
  if not isChallenge(hex) then
    return nil
  end
  return hex
end

function M.newConnection()
  local ok, connection = pcall(function()
    -- Imported here so that a Lightroom without these namespaces still loads the
    -- plug-in and can take a pasted token.
    local LrDigest = import "LrDigest"
    local LrUUID = import "LrUUID"
    local seed = table.concat({
      LrUUID.generateUUID(), LrUUID.generateUUID(), tostring(LrDate.currentTime()),
      tostring(os.clock()), tostring({}), tostring(math.random()),
    }, "|")
    local verifier = sha256Hex(LrDigest, seed)
    local challenge = verifier and sha256Hex(LrDigest, verifier)
    local code = challenge and M.connectionCode(challenge)
    if not code then
      return nil
    end
    return { verifier = verifier, challenge = challenge, code = code }
  end)
  if ok and connection then
    return connection
  end
  return nil, "Could not prepare the connection. Paste a token instead."
end

function M.connectUrl(challenge, version)
  if not isChallenge(challenge) then
    return nil
  end
  if type(version) ~= "string" or not version:find("^%d+%.%d+%.%d+$") then
    version = "0.0.0"
  end
  return string.format("%s://lightroom/connect?challenge=%s&plugin=%s", SCHEME, challenge, version)
end

-- Must run inside a task: the command execution yields.
function M.openApp(url)
  -- The link goes into a shell command line: only the characters a connect link has.
  if type(url) ~= "string" or not url:find("^[%w:/?&=%.%-]+$") then
    return false
  end
  if MAC_ENV then
    -- open exits non-zero when no application is registered for the scheme.
    return LrTasks.execute('/usr/bin/open "' .. url .. '"') == 0
  end
  LrHttp.openUrlInBrowser(url)
  return true
end

local function isLoopbackHost(host)
  return host == "127.0.0.1" or host == "localhost" or host == "[::1]"
end

-- A usable origin is https, or plain http to this computer only; the token goes to it.
local function isSafeOrigin(origin)
  local scheme, host = origin:match("^(https?)://(%[[%x:]+%])")
  if not scheme then
    scheme, host = origin:match("^(https?)://([^/:?#%[]+)")
  end
  if not scheme or not origin:find("^[!-~]+$") or origin:find("[?#@]") then
    return false
  end
  return scheme == "https" or isLoopbackHost(host)
end

function M.originOf(settings)
  local origin = settings and settings.apiOrigin
  if isBlank(origin) then
    origin = M.DEFAULT_ORIGIN
  end
  origin = trim(origin):gsub("/+$", "")
  if not isSafeOrigin(origin) then
    -- A preset from elsewhere must not send the token to a host of its choosing in
    -- the clear.
    origin = M.DEFAULT_ORIGIN:gsub("/+$", "")
  end
  return origin
end

local function textOrNil(value)
  if type(value) == "string" then
    return value
  end
  return nil
end

function M.awaitConnection(origin, connection, hooks)
  hooks = hooks or {}
  local now = hooks.now or LrDate.currentTime
  local sleep = hooks.sleep or LrTasks.sleep
  local cancelled = hooks.cancelled or function() return false end

  local stopped = { ok = false, cancelled = true, message = "Connecting was cancelled." }
  local deadline = now() + APPROVAL_WAIT
  while now() < deadline do
    if cancelled() then
      return stopped
    end
    local result = Api.postOpen(origin, "/v1/lightroom/authorizations/redeem", { verifier = connection.verifier })
    -- Cancel may have been pressed while the question was on its way: whatever
    -- came back, nothing of it is used.
    if cancelled() then
      return stopped
    end
    if result.ok then
      local data = type(result.data) == "table" and result.data or {}
      if isPluginToken(data.token) then
        return { ok = true, token = data.token, studioName = textOrNil(data.tenantDisplayName) }
      end
      return { ok = false, message = "The server answered in a way this plug-in does not understand. Update the plug-in." }
    elseif result.code == "RATE_LIMITED" then
      return { ok = false, message = string.format("Too many attempts. Try again in %d s.", result.retryAfterSeconds or 60) }
    elseif result.status == 401 or result.code == "TRANSPORT" or result.status >= 500 then
      -- The service answers 401 to every request it has not approved (yet).
      sleep(POLL_INTERVAL)
    else
      return { ok = false, message = result.message }
    end
  end
  return {
    ok = false,
    message = "Nobody confirmed in the Quillaron Studio app in time. Click \"Connect\" to try again.",
  }
end

function M.session(settings)
  local token = M.readToken(settings and settings.credentialKey)
  if not token then
    return nil, "no stored token"
  end
  return { origin = M.originOf(settings), token = token }
end

function M.testConnection(settings)
  local session, message = M.session(settings)
  if not session then
    return { ok = false, message = message }
  end
  local result = Api.get(session, "/v1/lightroom/session")
  if result.ok then
    local data = type(result.data) == "table" and result.data or {}
    local studioName = textOrNil(data.tenantDisplayName)
    return {
      ok = true,
      studioName = studioName,
      expiresAt = textOrNil(data.expiresAt),
      message = string.format("Connected to studio %s.", studioName or "?"),
    }
  end
  if result.code == "UNAUTHENTICATED" or result.status == 401 then
    message = "The token does not work. Issue a new one in Studio, in the \"Lightroom plug-in\" section."
  elseif result.code == "RATE_LIMITED" then
    message = string.format("Too many attempts. Try again in %d s.", result.retryAfterSeconds or 60)
  elseif result.code == "TRANSPORT" then
    message = "No connection to the server. Check your internet and try again."
  else
    message = result.message
  end
  return { ok = false, message = message }
end

return M
