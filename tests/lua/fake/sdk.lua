--[[
A fake of Lightroom Classic's plug-in SDK, for running the real plug-in files under
a plain lua5.1. Every call keeps the shape of the SDK's documented API; the fake is
the only oracle the plug-in's tests have, so it is strict where Lightroom is:

- every yielding call (LrHttp, LrTasks.sleep/yield/execute, catalogue write gates)
  really yields on a coroutine scheduler and raises outside a task, so a plain pcall
  around one fails as it does in Lightroom;
- LrFunctionContext gives the yield-safe protected calls;
- a virtual clock drives LrTasks.sleep; LrDate counts from 2001-01-01 UTC;
- observable tables give nothing to the built-in pairs.

fake.reset() starts a fresh Lightroom; fake.run() drives the tasks.
]]

local sha256 = require "fake.sha256"
local observable = require "fake.observable"

local fake = {}

-- Seconds between 1970-01-01 and 2001-01-01, the epoch of LrDate.
fake.LR_EPOCH = 978307200

local function pack(...)
  return { n = select("#", ...), ... }
end

local function deepCopy(v)
  if type(v) ~= "table" then
    return v
  end
  local out = {}
  for k, x in pairs(v) do
    out[deepCopy(k)] = deepCopy(x)
  end
  return out
end
fake.deepCopy = deepCopy

---------------------------------------------------------------------------
-- State of one simulated Lightroom session

local S

function fake.state()
  return S
end

---------------------------------------------------------------------------
-- Tasks and the virtual clock

-- Which task a coroutine belongs to: the task's own coroutine and those of the
-- yield-safe protected calls made inside it.
local function currentTask()
  local co = coroutine.running()
  return co and S.owner[co] or nil
end

function fake.inTask()
  return currentTask() ~= nil
end

local function requireTask(what)
  if not currentTask() then
    error(what .. ": can only be called from within a task", 3)
  end
end

-- Yields to the scheduler with a request; raises, like Lightroom, when yielding is
-- impossible (outside a task, or inside a plain pcall).
local function yieldToScheduler(what, request)
  requireTask(what)
  return coroutine.yield(request or {})
end

-- Protected call that survives yields: fn runs in a coroutine of its own whose yields
-- are passed up to the scheduler and answered back.
local function protectedCall(fn, ...)
  local co = coroutine.create(fn)
  S.owner[co] = currentTask()
  local result = pack(coroutine.resume(co, ...))
  while true do
    if not result[1] then
      return false, result[2]
    end
    if coroutine.status(co) == "dead" then
      return true, unpack(result, 2, result.n)
    end
    local back = pack(coroutine.yield(unpack(result, 2, result.n)))
    result = pack(coroutine.resume(co, unpack(back, 1, back.n)))
  end
end

local function startTask(fn, name)
  local task = { name = name or "task", ready = true }
  task.co = coroutine.create(fn)
  S.owner[task.co] = task
  S.tasks[#S.tasks + 1] = task
  S.tasksStarted = S.tasksStarted + 1
  return task
end

-- Drives every task until all have finished or only sleepers are left and the clock
-- may advance. opts.stopWhen (checked after every step) ends the run early;
-- opts.maxTime stops the clock from advancing past that moment.
function fake.run(opts)
  opts = opts or {}
  local rounds = 0
  while true do
    rounds = rounds + 1
    if rounds > 100000 then
      error("fake scheduler: the tasks never settle", 2)
    end
    local ranAny, progressed = false, false
    local i = 1
    while i <= #S.tasks do
      local task = S.tasks[i]
      if task.ready and not task.done then
        ranAny = true
        local ok, request = coroutine.resume(task.co)
        if not ok then
          task.done = true
          progressed = true
          S.taskErrors[#S.taskErrors + 1] = task.name .. ": " .. tostring(request)
        elseif coroutine.status(task.co) == "dead" then
          task.done = true
          progressed = true
        elseif type(request) == "table" and request.sleep then
          task.ready = false
          task.wake = S.clock + request.sleep
          progressed = true
        elseif not (type(request) == "table" and request.idle) then
          progressed = true -- network, command or catalogue work
        end
        if opts.stopWhen and opts.stopWhen() then
          return
        end
      end
      i = i + 1
    end
    local alive = {}
    for _, task in ipairs(S.tasks) do
      if not task.done then
        alive[#alive + 1] = task
      end
    end
    S.tasks = alive
    if #alive == 0 then
      return
    end
    -- Only when every runnable task merely yielded (a busy wait) or none could run
    -- does time move on to the next sleeper.
    if not ranAny or not progressed then
      local earliest
      for _, task in ipairs(alive) do
        if not task.ready and (not earliest or task.wake < earliest) then
          earliest = task.wake
        end
      end
      if earliest then
        if opts.maxTime and earliest > opts.maxTime then
          S.clock = opts.maxTime
          return
        end
        S.clock = math.max(S.clock, earliest)
        for _, task in ipairs(alive) do
          if not task.ready and task.wake <= S.clock then
            task.ready = true
          end
        end
      elseif not ranAny then
        return
      end
    end
  end
end

-- Runs fn as a task to its end (with every other task) and answers its results;
-- an error in fn is raised again here.
function fake.runTask(fn, ...)
  local args = pack(...)
  local outcome
  startTask(function()
    outcome = pack(protectedCall(fn, unpack(args, 1, args.n)))
  end, "test")
  fake.run()
  if not outcome then
    error("fake.runTask: the task did not finish", 2)
  end
  if not outcome[1] then
    error(outcome[2], 0)
  end
  return unpack(outcome, 2, outcome.n)
end

function fake.now()
  return S.clock
end

function fake.advance(seconds)
  S.clock = S.clock + seconds
end

local LrTasks = {}

function LrTasks.startAsyncTask(fn, name)
  startTask(fn, name)
end

function LrTasks.sleep(seconds)
  yieldToScheduler("LrTasks.sleep", { sleep = tonumber(seconds) or 0 })
end

function LrTasks.yield()
  yieldToScheduler("LrTasks.yield", { idle = true })
end

function LrTasks.canYield()
  return currentTask() ~= nil
end

function LrTasks.execute(command)
  yieldToScheduler("LrTasks.execute")
  S.commands[#S.commands + 1] = command
  return S.executeResult(command)
end

function LrTasks.pcall(fn, ...)
  return protectedCall(fn, ...)
end

local LrFunctionContext = {}

local function newContext()
  local context = { cleanup = {}, failure = {} }
  function context:addCleanupHandler(fn)
    self.cleanup[#self.cleanup + 1] = fn
  end
  function context:addFailureHandler(fn)
    self.failure[#self.failure + 1] = fn
  end
  return context
end

local function callInContext(fn, ...)
  local context = newContext()
  local result = pack(protectedCall(fn, context, ...))
  if not result[1] then
    for _, handler in ipairs(context.failure) do
      handler(false, result[2])
    end
  end
  for _, handler in ipairs(context.cleanup) do
    handler(result[1], result[2])
  end
  return result
end

function LrFunctionContext.callWithContext(name, fn, ...)
  local result = callInContext(fn, ...)
  if not result[1] then
    error(result[2], 0)
  end
  return unpack(result, 2, result.n)
end

function LrFunctionContext.pcallWithContext(name, fn, ...)
  local result = callInContext(fn, ...)
  return unpack(result, 1, result.n)
end

function LrFunctionContext.postAsyncTaskWithContext(name, fn)
  startTask(function()
    LrFunctionContext.callWithContext(name, fn)
  end, name)
end

---------------------------------------------------------------------------
-- LrDate: seconds since 2001-01-01 UTC

local LrDate = {}

function LrDate.currentTime()
  return S.clock - fake.LR_EPOCH
end

function LrDate.timeFromPosixDate(posix)
  return posix - fake.LR_EPOCH
end

function LrDate.timeToPosixDate(lrTime)
  return lrTime + fake.LR_EPOCH
end

---------------------------------------------------------------------------
-- LrPasswords: store and retrieve, nothing else

local LrPasswords = {}

function LrPasswords.store(key, password, salt)
  assert(type(key) == "string", "LrPasswords.store: key must be a string")
  assert(type(password) == "string", "LrPasswords.store: password must be a string")
  S.passwords[key] = password
end

function LrPasswords.retrieve(key, salt)
  return S.passwords[key]
end

---------------------------------------------------------------------------
-- LrPrefs: a value persists only when a top-level key is assigned

local function newPrefs()
  return observable.new(deepCopy(S.persistedPrefs), function(key, value)
    S.persistedPrefs[key] = deepCopy(value)
  end)
end

local LrPrefs = {}

function LrPrefs.prefsForPlugin(pluginId)
  S.prefs = S.prefs or newPrefs()
  return S.prefs
end

-- Lightroom restarted: what was not persisted is gone.
function fake.restartPrefs()
  S.prefs = nil
end

function fake.persistedPrefs()
  return S.persistedPrefs
end

---------------------------------------------------------------------------
-- LrDigest: SHA-256, one-shot and incremental

local LrDigest = { SHA256 = {} }

local function digestOutput(hex)
  if S.digestUpperCase then
    return hex:upper()
  end
  return hex
end

function LrDigest.SHA256.digest(text)
  S.digest.calls = S.digest.calls + 1
  S.digest.largestChunk = math.max(S.digest.largestChunk, #text)
  return digestOutput(sha256.hex(text))
end

-- Beyond this many bytes the digester hands its input to the sha256sum tool: SHA-256
-- in plain Lua manages about a megabyte a second, and the tests digest 50 MB files.
local IN_LUA_MAX = 4 * 1048576

local function newDigestState()
  return { pending = {}, length = 0, spill = nil, file = nil }
end

function LrDigest.SHA256.init()
  local state = newDigestState()
  local digester = {}
  function digester:update(chunk)
    assert(type(chunk) == "string", "digester:update expects a string")
    S.digest.largestChunk = math.max(S.digest.largestChunk, #chunk)
    S.digest.updates = S.digest.updates + 1
    state.length = state.length + #chunk
    if not state.spill and state.length > IN_LUA_MAX then
      state.spill = os.tmpname()
      state.file = assert(io.open(state.spill, "wb"))
      state.file:write(table.concat(state.pending))
      state.pending = {}
    end
    if state.spill then
      state.file:write(chunk)
    else
      table.insert(state.pending, chunk)
    end
  end
  function digester:digest()
    S.digest.calls = S.digest.calls + 1
    local hex
    if state.spill then
      state.file:close()
      local p = io.popen('sha256sum "' .. state.spill .. '"')
      hex = p:read("*a"):sub(1, 64)
      p:close()
      os.remove(state.spill)
    else
      hex = sha256.hex(table.concat(state.pending))
    end
    state = newDigestState() -- taking the digest resets the digester
    return digestOutput(hex)
  end
  return digester
end

---------------------------------------------------------------------------
-- LrUUID: upper case with dashes

local LrUUID = {}

function LrUUID.generateUUID()
  if #S.uuidQueue > 0 then
    return table.remove(S.uuidQueue, 1)
  end
  local hex = {}
  for i = 1, 32 do
    hex[i] = string.format("%X", math.random(0, 15))
  end
  local s = table.concat(hex)
  return s:sub(1, 8) .. "-" .. s:sub(9, 12) .. "-" .. s:sub(13, 16) .. "-" .. s:sub(17, 20) .. "-" .. s:sub(21)
end

---------------------------------------------------------------------------
-- LrFileUtils, on the real file system

local LrFileUtils = {}

function LrFileUtils.exists(path)
  local f = io.open(path, "rb")
  if not f then
    return false
  end
  local _, err = f:read(1)
  f:close()
  if err then
    return "directory"
  end
  return "file"
end

function LrFileUtils.fileAttributes(path)
  local f = io.open(path, "rb")
  if not f then
    return nil
  end
  local size = f:seek("end")
  f:close()
  return { fileSize = size }
end

function LrFileUtils.readFile(path)
  local f = assert(io.open(path, "rb"))
  local data = f:read("*a")
  f:close()
  return data
end

function LrFileUtils.delete(path)
  S.deletedFiles[#S.deletedFiles + 1] = path
  return os.remove(path) ~= nil
end

---------------------------------------------------------------------------
-- LrDialogs: recorded

local LrDialogs = {}

function LrDialogs.message(title, message, style)
  S.messages[#S.messages + 1] = { title = title, message = message, style = style or "info" }
end

function LrDialogs.presentModalDialog(args)
  S.modalDialogs[#S.modalDialogs + 1] = args
  return S.modalAnswer(args)
end

function LrDialogs.confirm(message, info, actionVerb, cancelVerb, otherVerb)
  S.confirms[#S.confirms + 1] = { message = message, info = info }
  return S.confirmAnswer
end

---------------------------------------------------------------------------
-- LrApplication

local LrApplication = {}

function LrApplication.activeCatalog()
  return assert(S.catalog, "no catalogue: the test must open one with fake.catalog.open")
end

---------------------------------------------------------------------------
-- Wiring

local namespaces

function fake.reset(options)
  options = options or {}
  if S then
    fake.export.cleanup(S)
  end
  S = {
    clock = options.clock or 1786824122, -- posix seconds
    owner = setmetatable({}, { __mode = "k" }),
    tasks = {},
    tasksStarted = 0,
    taskErrors = {},
    commands = {},
    executeResult = function() return 0 end,
    passwords = {},
    persistedPrefs = {},
    digest = { calls = 0, largestChunk = 0, updates = 0 },
    createdFiles = {},
    digestUpperCase = false,
    uuidQueue = {},
    deletedFiles = {},
    messages = {},
    modalDialogs = {},
    modalAnswer = function() return "ok" end,
    confirms = {},
    confirmAnswer = "ok",
    hiddenNamespaces = {},
  }
  fake.http.reset(S)
  fake.setPlatform(options.platform or "mac")
  _PLUGIN = { id = fake.settings.toolkitId, path = fake.settings.pluginDir, enabled = true }
  LOC = function(key)
    -- "$$$/Some/Key=English text" gives the English text
    return (tostring(key):gsub("^%$%$%$/[^=]*=", ""))
  end
  import = function(name)
    local ns = not S.hiddenNamespaces[name] and namespaces[name]
    if not ns then
      error("import: unknown namespace " .. tostring(name), 2)
    end
    return ns
  end
end

-- An older Lightroom without this namespace.
function fake.hideNamespace(name)
  S.hiddenNamespaces[name] = true
end

-- Platform switch for the branches that differ between macOS and Windows.
function fake.setPlatform(platform)
  MAC_ENV = platform == "mac"
  WIN_ENV = platform == "win"
end

-- Globals a plain Lua has not, for checking that a module loads without the SDK.
fake.GLOBALS = { "import", "_PLUGIN", "MAC_ENV", "WIN_ENV", "LOC" }

function fake.configure(settings)
  fake.settings = settings
end

fake.http = require "fake.http"
fake.http.attach({ yieldToScheduler = yieldToScheduler, now = function() return S.clock end })
fake.observable = observable
fake.view = require "fake.view"
fake.catalog = require "fake.catalog"
fake.catalog.attach({
  state = function() return S end,
  yieldToScheduler = yieldToScheduler,
})
fake.export = require "fake.export"
fake.export.attach({
  state = function() return S end,
  yieldToScheduler = yieldToScheduler,
})
fake.service = require "fake.service"

-- Removes the files the last scenario left behind.
function fake.cleanup()
  if S then
    fake.export.cleanup(S)
  end
end

namespaces = {
  LrApplication = LrApplication,
  LrBinding = fake.view.LrBinding,
  LrDate = LrDate,
  LrDialogs = LrDialogs,
  LrDigest = LrDigest,
  LrFileUtils = LrFileUtils,
  LrFunctionContext = LrFunctionContext,
  LrHttp = fake.http.LrHttp,
  LrPasswords = LrPasswords,
  LrPrefs = LrPrefs,
  LrTasks = LrTasks,
  LrUUID = LrUUID,
  LrView = fake.view.LrView,
}

return fake
