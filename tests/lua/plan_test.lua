-- The decisions of a publish that need neither Lightroom nor the network, and the
-- digest of a rendered file.
local T = require "testing"
local fake = T.fake

local SHA = string.rep("ab", 32)
local UID = string.rep("1", 32)

local function item(overrides)
  local fields = { photoUid = UID, versionUid = UID .. ":" .. SHA, contentSha256 = SHA, position = 0,
    downloadEnabled = false }
  for k, v in pairs(overrides) do
    fields[k] = v
  end
  return fields
end

T.test("manifest items are checked field by field", function()
  local Manifest = require "QuillaronManifest"
  local cases = {
    { { photoUid = "" }, "QuillaronManifest: photoUid must be a non-empty string" },
    { { versionUid = 5 }, "QuillaronManifest: versionUid must be a non-empty string" },
    { { contentSha256 = SHA:sub(2) }, "QuillaronManifest: contentSha256 must be 64 hex characters" },
    { { contentSha256 = SHA:sub(2) .. "g" }, "QuillaronManifest: contentSha256 must be 64 hex characters" },
    { { position = -1 }, "QuillaronManifest: position must be a non-negative integer" },
    { { position = 1.5 }, "QuillaronManifest: position must be a non-negative integer" },
    { { position = "0" }, "QuillaronManifest: position must be a non-negative integer" },
    { { downloadEnabled = "yes" }, "QuillaronManifest: downloadEnabled must be a boolean" },
  }
  for _, c in ipairs(cases) do
    T.raises(function() Manifest.item(item(c[1])) end, c[2], c[2])
  end
  T.eq(Manifest.item(item({ extra = 1 })), item({}), "only the five fields")
end)

T.test("building and chunking the manifest", function()
  local Manifest = require "QuillaronManifest"
  local entries = {}
  for n = 1, 3 do
    entries[n] = { photoUid = UID, versionUid = "v" .. n, contentSha256 = SHA, downloadEnabled = n == 2 or "yes" }
  end
  local items = Manifest.build(entries)
  local shape = {}
  for i, it in ipairs(items) do
    shape[i] = { it.position, it.versionUid, it.downloadEnabled }
  end
  T.eq(shape, { { 0, "v1", false }, { 1, "v2", true }, { 2, "v3", false } })
  T.raises(function() Manifest.build("x") end, "QuillaronManifest: entries must be a table")
  T.raises(function() Manifest.build({ { photoUid = UID } }) end, "QuillaronManifest: versionUid must be a non-empty string")

  local function sizes(list, size)
    local out = {}
    for i, c in ipairs(Manifest.chunk(list, size)) do
      out[i] = #c
    end
    return out
  end
  local many = {}
  for n = 1, 181 do
    many[n] = n
  end
  T.eq(sizes(many), { 90, 90, 1 })
  T.eq(sizes({}), {})
  T.eq(sizes({ 1, 2, 3 }, 2), { 2, 1 })
  T.eq(Manifest.chunk(many)[2][1], 91, "in order")
  for _, bad in ipairs({ 0, -1, 1.5, "2" }) do
    T.raises(function() Manifest.chunk(many, bad) end, "QuillaronManifest: chunk size must be a positive integer")
  end
end)

T.test("version uids and the digests inside them", function()
  local Manifest = require "QuillaronManifest"
  T.eq(Manifest.versionUid(UID, SHA), UID .. ":" .. SHA)
  local cases = {
    { UID .. ":" .. SHA, SHA },
    { "a:b:" .. SHA, SHA },
    { UID .. ":" .. SHA:sub(2), nil },
    { UID .. ":" .. SHA .. "0", nil },
    { SHA, nil },
    { 42, nil },
  }
  for _, c in ipairs(cases) do
    T.eq(Manifest.shaOf(c[1]), c[2], tostring(c[1]))
  end
  T.eq(Manifest.versionUids({ { versionUid = "b" }, { versionUid = "a" }, { versionUid = "b" }, {} }), { "b", "a" })
end)

T.test("export settings recorded with a version", function()
  local Plan = require "QuillaronPublishPlan"
  local Json = require "QuillaronJson"
  local cases = {
    { "a fraction", { LR_jpeg_quality = 0.8 }, 80, Json.null },
    { "a whole number from a hand-made preset", { LR_jpeg_quality = 85 }, 85, Json.null },
    { "tiny", { LR_jpeg_quality = 0.004 }, 1, Json.null },
    { "halves round up", { LR_jpeg_quality = 0.625 }, 63, Json.null },
    { "above 100", { LR_jpeg_quality = 250 }, 100, Json.null },
    { "absent", {}, 90, Json.null },
    { "not a number", { LR_jpeg_quality = "high" }, 90, Json.null },
    { "constrained to a long edge", { LR_size_doConstrain = true, LR_size_resizeType = "longEdge",
      LR_size_maxHeight = 2048, LR_size_maxWidth = 4000 }, 90, 2048 },
    { "constrained by width and height", { LR_size_doConstrain = true, LR_size_maxWidth = 1600.7,
      LR_size_maxHeight = 1200 }, 90, 1600 },
    { "sizes without the constraint", { LR_size_maxWidth = 1600 }, 90, Json.null },
    { "constrained to nothing", { LR_size_doConstrain = true }, 90, Json.null },
  }
  for _, c in ipairs(cases) do
    local recorded = Plan.exportSettingsOf(fake.observable.new(c[2]))
    T.eq({ recorded.format, recorded.quality, recorded.longEdgePixels, recorded.colorSpace },
      { "JPEG", c[3], c[4], "sRGB" }, c[1])
  end
end)

T.test("captions, batches and lanes", function()
  local Plan = require "QuillaronPublishPlan"
  T.eq({ Plan.progressCaption(0, 0), Plan.progressCaption(2, nil), Plan.progressCaption(3, 12) },
    { "Publishing to Quillaron…", "Publishing to Quillaron…", "Publishing to Quillaron: 3 of 12" })
  T.eq({ Plan.MISSING_QUERY_MAX_ITEMS, Plan.TRANSFER_WINDOW, Plan.UPLOAD_LANES }, { 500, 12, 1 })
  local uids = {}
  for n = 1, 1001 do
    uids[n] = "v" .. n
  end
  local batches = Plan.missingQueryBatches(uids)
  T.eq({ #batches, #batches[1], #batches[3], batches[3][1] }, { 3, 500, 1, "v1001" })
  T.eq(Plan.missingQueryBatches({}), {})
  T.raises(function() Plan.missingQueryBatches(uids, 0) end, "batch size must be a positive integer")

  T.eq(Plan.lanesOf({ 1, 2, 3, 4, 5 }, 2), { { 1, 3, 5 }, { 2, 4 } })
  T.eq(Plan.lanesOf({ 1 }, 3), { { 1 } })
  T.eq(Plan.lanesOf({ 1, 2 }), { { 1, 2 } }, "one lane by default")
  T.raises(function() Plan.lanesOf({ 1 }, 0) end, "lane count must be a positive integer")
  T.eq(Plan.missingSet({ "a", 5, "b" }), { a = true, b = true })
  T.eq(Plan.missingSet(nil), {})
  T.eq(Plan.itemCountOf({ 1, 2 }), 2)
end)

T.test("the target manifest and the completeness check", function()
  local Plan = require "QuillaronPublishPlan"
  local function version(tag)
    return { versionUid = tag, contentSha256 = SHA }
  end
  local order = {
    { photoUid = "p1", name = "a.jpg" },
    { photoUid = "p2", name = "b.jpg" },
    { photoUid = "p3", name = "c.jpg" },
    { photoUid = "p4", name = "d.jpg" },
    { photoUid = nil, name = "e.jpg" },
    { photoUid = "p6", name = "" },
    { photoUid = "p7" },
  }
  local rendered = { p2 = version("p2-new"), p3 = { versionUid = "p3-new" } }
  local stored = { p1 = version("p1-old"), p2 = version("p2-old"), p3 = version("p3-old") }
  local entries, missing = Plan.targetManifest(order, rendered, stored)
  T.eq(entries, {
    { photoUid = "p1", versionUid = "p1-old", contentSha256 = SHA, downloadEnabled = false },
    { photoUid = "p2", versionUid = "p2-new", contentSha256 = SHA, downloadEnabled = false },
  })
  T.eq(missing, { "c.jpg", "d.jpg", "e.jpg", "p6", "p7" })
  T.eq(Plan.activationRefusal(2, entries), nil)
  T.eq(Plan.activationRefusal(4, { 1, 2, 3 }), "Uploaded 3 of 4 photos — the publication was not activated, and the "
    .. "previous gallery version is still active. Try publishing again.")
end)

local function writeFile(bytes)
  return fake.export.writeFile(bytes)
end

T.test("digest and size of a rendered file", function()
  local Digest = require "QuillaronDigest"
  local sha256 = require "fake.sha256"
  local empty = writeFile("")
  local small = writeFile("JPEG bytes")
  T.eq({ Digest.ofFile(empty) }, { sha256.hex("") }, "the digest of nothing")
  T.eq({ Digest.sizeOfFile(empty) }, { nil, "file is empty" })
  T.eq({ Digest.ofFile(small) }, { sha256.hex("JPEG bytes") })
  T.eq({ Digest.sizeOfFile(small) }, { 10 })
  local cases = {
    { "", "file path is empty" },
    { nil, "file path is empty" },
    { "/nonexistent/render.jpg", "file does not exist" },
  }
  for _, c in ipairs(cases) do
    T.eq({ Digest.ofFile(c[1]) }, { nil, c[2] }, tostring(c[1]))
  end
  T.eq({ Digest.sizeOfFile("/nonexistent/render.jpg") }, { nil, "cannot read file" })
  local ok, message = Digest.ofFile("/")
  T.eq(ok, nil, "a folder is not a file")
  T.eq(type(message), "string")

  fake.state().digestUpperCase = true
  T.eq({ Digest.ofFile(small) }, { sha256.hex("JPEG bytes") }, "answered in lower case")
end)

T.test("a 50 MB file is digested in chunks of 1 MiB", function()
  local Digest = require "QuillaronDigest"
  local path = writeFile("")
  local f = assert(io.open(path, "wb"))
  for n = 1, 50 do
    f:write(string.rep(string.char(n), 1048576))
  end
  f:write("tail")
  f:close()
  local p = io.popen('sha256sum "' .. path .. '"')
  local expected = p:read("*a"):sub(1, 64)
  p:close()
  T.eq({ Digest.ofFile(path) }, { expected })
  local digest = fake.state().digest
  T.eq({ digest.largestChunk, digest.updates, digest.calls }, { 1048576, 51, 1 })
end)
