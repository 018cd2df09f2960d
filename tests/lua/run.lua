--[[
Runs the plug-in's Lua tests against the configured copy of the plug-in in the build
directory:   lua5.1 tests/lua/run.lua <source dir> <binary dir> [name filter]
Prints every failure, then "N passed, N failed" alone on its own line; exits non-zero
when a test failed.
]]

local sourceDir, binaryDir, filter = arg[1], arg[2], arg[3]
if not sourceDir or not binaryDir then
  io.stderr:write("usage: lua5.1 tests/lua/run.lua <source dir> <binary dir> [name filter]\n")
  os.exit(2)
end

local testsDir = sourceDir .. "/tests/lua"
local pluginDir = binaryDir .. "/quillaron.lrplugin"
package.path = testsDir .. "/?.lua;" .. pluginDir .. "/?.lua;" .. package.path

local T = require "testing"
local listDir = T.listDir

local settingsFile = binaryDir .. "/lua-tests/settings.lua"
local loaded, settings = pcall(dofile, settingsFile)
if not loaded then
  io.stderr:write("cannot read " .. settingsFile .. " (run cmake configure first): " .. tostring(settings) .. "\n")
  os.exit(2)
end
settings.sourceDir = sourceDir
settings.binaryDir = binaryDir
settings.pluginDir = pluginDir
settings.sourcePluginDir = sourceDir .. "/quillaron.lrplugin"

local fake = require "fake.sdk"
fake.configure(settings)
T.settings = settings
T.fake = fake

-- Every plug-in module is loaded afresh for each test.
local pluginModules = {}
for _, name in ipairs(listDir(pluginDir)) do
  local module = name:match("^(.+)%.lua$")
  if module then
    pluginModules[#pluginModules + 1] = module
  end
end
function T.unloadPlugin()
  for _, module in ipairs(pluginModules) do
    package.loaded[module] = nil
  end
end

for _, name in ipairs(listDir(testsDir)) do
  if name:match("_test%.lua$") then
    T.currentFile = name:gsub("%.lua$", "")
    dofile(testsDir .. "/" .. name)
  end
end

local passed, failed = 0, 0
for _, case in ipairs(T.cases) do
  local fullName = case.file .. ": " .. case.name
  if not filter or fullName:find(filter, 1, true) then
    fake.reset()
    T.unloadPlugin()
    local ok, err = xpcall(case.fn, function(message)
      return debug.traceback(tostring(message), 2)
    end)
    if ok then
      local problems = T.leftovers()
      if #problems > 0 then
        ok, err = false, table.concat(problems, "\n")
      end
    end
    if ok then
      passed = passed + 1
    else
      failed = failed + 1
      print("FAIL " .. fullName .. "\n  " .. tostring(err):gsub("\n", "\n  "))
    end
  end
end

fake.cleanup()

print(string.format("%d passed, %d failed", passed, failed))
os.exit(failed > 0 and 1 or 0)
