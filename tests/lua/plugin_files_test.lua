-- The plug-in folder as the build writes it and Lightroom loads it.
local T = require "testing"
local fake = T.fake

local settings = T.settings

local PLUGIN_FILES = {
  "Info.lua", "QuillaronApi.lua", "QuillaronAuth.lua", "QuillaronCatalog.lua", "QuillaronCollections.lua",
  "QuillaronDigest.lua", "QuillaronFeedback.lua", "QuillaronIcon.png", "QuillaronIcon@2x.png", "QuillaronJson.lua",
  "QuillaronManifest.lua", "QuillaronMetadata.lua", "QuillaronMetadataDefinition.lua", "QuillaronPublish.lua",
  "QuillaronPublishPlan.lua", "QuillaronPublishServiceProvider.lua", "QuillaronSync.lua", "QuillaronSyncMenu.lua",
}

-- The modules that use nothing of Lightroom's SDK.
local PLAIN_MODULES = { "QuillaronJson", "QuillaronManifest", "QuillaronMetadata", "QuillaronCollections",
  "QuillaronFeedback", "QuillaronPublishPlan" }

local listDir = T.listDir

local function read(path)
  local f = assert(io.open(path, "rb"))
  local data = f:read("*a")
  f:close()
  return data
end

local function exists(path)
  local f = io.open(path, "rb")
  if f then
    f:close()
  end
  return f ~= nil
end

T.test("the folders hold exactly the plug-in's files", function()
  local expected = {}
  for i, name in ipairs(PLUGIN_FILES) do
    expected[i] = name
  end
  table.sort(expected)
  for _, dir in ipairs({ settings.sourcePluginDir, settings.pluginDir }) do
    local names = listDir(dir)
    table.sort(names)
    T.eq(names, expected, dir)
  end
end)

T.test("the build writes its settings into the Lua files and changes nothing else", function()
  for _, name in ipairs(listDir(settings.sourcePluginDir)) do
    local source = read(settings.sourcePluginDir .. "/" .. name)
    local copy = read(settings.pluginDir .. "/" .. name)
    if name:find("%.lua$") then
      local expected = source:gsub("@(QS_[%w_]+)@", function(placeholder)
        return assert(settings[placeholder], "unknown placeholder " .. placeholder)
      end)
      T.ok(copy == expected, name .. " differs from its source beyond the placeholders")
      T.ok(not copy:find("@QS_"), name .. " still holds a placeholder")
      T.ok(loadstring(copy, name), name .. " does not compile")
    else
      T.ok(copy == source, name .. " is copied unchanged")
    end
  end
end)

T.test("the manifest: its version is the last thing the installer finds after VERSION", function()
  local text = read(settings.pluginDir .. "/Info.lua")
  local at = text:find("VERSION = { major = 0, minor = 12, revision = 1 }", 1, true)
  T.ok(at, "the version entry")
  T.ok(not text:find("VERSION", at + 1, true), "no VERSION after it")
  -- As the desktop installer reads it: from the last "VERSION", the first "{" and the "}" after it.
  local last
  local from = 1
  while true do
    local i = text:find("VERSION", from, true)
    if not i then
      break
    end
    last, from = i, i + 1
  end
  local open = text:find("{", last, true)
  local body = text:sub(open + 1, text:find("}", open, true) - 1)
  T.eq({ body:match("major%s*=%s*(%d+)"), body:match("minor%s*=%s*(%d+)"), body:match("revision%s*=%s*(%d+)") },
    { "0", "12", "1" })

  local info = dofile(settings.pluginDir .. "/Info.lua")
  T.eq(info, {
    LrSdkVersion = 15.3,
    LrSdkMinimumVersion = 4.1,
    LrToolkitIdentifier = settings.toolkitId,
    LrPluginName = "Quillaron",
    LrExportServiceProvider = { title = "Quillaron", file = "QuillaronPublishServiceProvider.lua" },
    LrMetadataProvider = "QuillaronMetadataDefinition.lua",
    LrLibraryMenuItems = { { title = "Sync with Quillaron…", file = "QuillaronSyncMenu.lua" } },
    VERSION = { major = 0, minor = 12, revision = 1 },
  })
  for _, file in ipairs({ info.LrExportServiceProvider.file, info.LrMetadataProvider,
    info.LrLibraryMenuItems[1].file }) do
    T.ok(exists(settings.pluginDir .. "/" .. file), file)
  end
end)

T.test("the custom metadata fields", function()
  local definition = dofile(settings.pluginDir .. "/QuillaronMetadataDefinition.lua")
  local function field(id, title, searchable, browsable)
    return { id = id, title = title, dataType = "string", readOnly = true, searchable = searchable,
      browsable = browsable, version = 1 }
  end
  T.eq(definition.metadataFieldsForPhotos, {
    field("photoUid", "Quillaron", false, false),
    field("approval", "Approval", true, true),
    field("highlight", "Quillaron pick", true, true),
    field("approvalNote", "Approval note", true, false),
  })
  T.eq(definition.schemaVersion, 3)
  T.eq(type(definition.updateFromEarlierSchemaVersion), "function")
end)

T.test("the icons are RGBA PNGs of 23 and 46 pixels", function()
  local function be32(s, i)
    local a, b, c, d = s:byte(i, i + 3)
    return ((a * 256 + b) * 256 + c) * 256 + d
  end
  for name, size in pairs({ ["QuillaronIcon.png"] = 23, ["QuillaronIcon@2x.png"] = 46 }) do
    local png = read(settings.pluginDir .. "/" .. name)
    T.eq(png:sub(1, 8), "\137PNG\r\n\26\n", name)
    T.eq(png:sub(13, 16), "IHDR", name)
    T.eq({ be32(png, 17), be32(png, 21), png:byte(25), png:byte(26) }, { size, size, 8, 6 }, name)
    T.eq(png:sub(-8, -5), "IEND", name)
  end
end)

T.test("the modules that use nothing of the SDK load and work in a plain Lua", function()
  local saved = {}
  for _, name in ipairs(fake.GLOBALS) do
    saved[name] = _G[name]
    _G[name] = nil
  end
  T.unloadPlugin()
  local loaded, problems = 0, {}
  for _, module in ipairs(PLAIN_MODULES) do
    if exists(settings.pluginDir .. "/" .. module .. ".lua") then
      local ok, result = pcall(require, module)
      if ok and type(result) == "table" then
        loaded = loaded + 1
      else
        problems[#problems + 1] = module .. ": " .. tostring(result)
      end
    end
  end
  local ok, encoded = pcall(function() return require("QuillaronJson").encode({ b = 1, a = { 2 } }) end)
  local okPlan, plan = pcall(function()
    return require("QuillaronMetadata").plan({ { key = 1, uuid = "00000000-0000-0000-0000-00000000000A" } })
  end)
  local sha = string.rep("a", 64)
  local okWork, work = pcall(function()
    local entries = require("QuillaronPublishPlan").targetManifest({ { photoUid = "p", name = "a.jpg" } },
      { p = { versionUid = "p:" .. sha, contentSha256 = sha } }, {})
    return {
      #require("QuillaronManifest").build(entries),
      require("QuillaronCollections").placementOf({ parents = { { name = "L" }, { name = "A" } } }).ok,
      require("QuillaronFeedback").isoToPosix("2026-08-15T20:02:02.933Z"),
    }
  end)
  for name, value in pairs(saved) do
    _G[name] = value
  end
  T.eq(problems, {})
  T.eq(loaded, #PLAIN_MODULES)
  T.eq({ ok, encoded }, { true, '{"a":[2],"b":1}' })
  T.eq({ okPlan, plan and plan.uids[1] }, { true, "0000000000000000000000000000000a" })
  T.eq({ okWork, work }, { true, { 1, true, 1786824122 } })
end)
