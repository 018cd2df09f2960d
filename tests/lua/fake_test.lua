-- The fake SDK is the plug-in tests' only oracle: these pin the behaviours of
-- Lightroom that the plug-in depends on.
local T = require "testing"
local fake = T.fake
local sha256 = require "fake.sha256"

T.test("SHA-256 matches the published vectors and the sha256 tool", function()
  local vectors = {
    { "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" },
    { "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
    { "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
      "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1" },
  }
  for _, v in ipairs(vectors) do
    T.eq(sha256.hex(v[1]), v[2], string.format("%q", v[1]))
  end
  -- Lengths around the padding boundaries, against the system's tool.
  for _, n in ipairs({ 55, 56, 63, 64, 65, 119, 120, 1000 }) do
    local text = string.rep("qx", n):sub(1, n)
    local path = os.tmpname()
    local f = assert(io.open(path, "wb"))
    f:write(text)
    f:close()
    local p = io.popen('sha256sum "' .. path .. '"')
    local expected = p:read("*a"):sub(1, 64)
    p:close()
    os.remove(path)
    T.eq(sha256.hex(text), expected, "length " .. n)
  end
end)

T.test("LrDigest's digester is incremental, resets when read and records its largest chunk", function()
  local LrDigest = import "LrDigest"
  local d = LrDigest.SHA256.init()
  local text = string.rep("0123456789", 50)
  for i = 1, #text, 37 do
    d:update(text:sub(i, i + 36))
  end
  T.eq(d:digest(), sha256.hex(text))
  T.eq(d:digest(), sha256.hex(""), "after a digest the digester starts again")
  T.eq(fake.state().digest.largestChunk, 37)
  T.eq(LrDigest.SHA256.digest("abc"), sha256.hex("abc"))
end)

T.test("LrDate counts seconds since 2001-01-01 UTC", function()
  local LrDate = import "LrDate"
  T.eq(LrDate.currentTime(), fake.now() - 978307200)
  T.eq(LrDate.timeToPosixDate(0), 978307200)
  T.eq(LrDate.timeFromPosixDate(978307200 + 86400), 86400)
end)

T.test("yielding calls raise outside a task and inside a plain pcall", function()
  local LrTasks = import "LrTasks"
  local LrHttp = import "LrHttp"
  T.raises(function() LrTasks.sleep(1) end)
  T.raises(function() LrHttp.get("https://example.test/") end)
  local plain
  fake.runTask(function()
    plain = { pcall(LrTasks.sleep, 1) }
  end)
  T.eq(plain[1], false)
  T.match(plain[2], "yield across")
end)

T.test("the protected calls of LrFunctionContext survive yields", function()
  local LrTasks = import "LrTasks"
  local LrFunctionContext = import "LrFunctionContext"
  local start = fake.now()
  local ok, a, b = fake.runTask(function()
    return LrFunctionContext.pcallWithContext("t", function(context, x)
      LrTasks.sleep(5)
      LrTasks.yield()
      return x, fake.now()
    end, "value")
  end)
  T.eq({ ok, a, b }, { true, "value", start + 5 })
  local failed, message = fake.runTask(function()
    return LrFunctionContext.pcallWithContext("t", function()
      LrTasks.sleep(1)
      error("a sentence", 0)
    end)
  end)
  T.eq({ failed, message }, { false, "a sentence" })
  -- Outside a task the call itself works, but nothing inside may yield.
  local outsideOk, outsideErr = LrFunctionContext.pcallWithContext("t", function() LrTasks.sleep(1) end)
  T.eq(outsideOk, false)
  T.match(outsideErr, "within a task")
end)

T.test("tasks interleave on the virtual clock", function()
  local LrTasks = import "LrTasks"
  local order = {}
  local start = fake.now()
  LrTasks.startAsyncTask(function()
    LrTasks.sleep(10)
    order[#order + 1] = { "slow", fake.now() - start }
  end)
  LrTasks.startAsyncTask(function()
    LrTasks.sleep(3)
    order[#order + 1] = { "fast", fake.now() - start }
  end)
  T.eq(order, {}, "a task starts only when the scheduler runs")
  fake.run()
  T.eq(order, { { "fast", 3 }, { "slow", 10 } })
end)

T.test("observable tables give nothing to the built-in pairs", function()
  local t = fake.observable.new({ a = 1, b = 2 })
  T.eq(next(t), nil)
  local seen = {}
  for k, v in t:pairs() do
    seen[k] = v
  end
  T.eq(seen, { a = 1, b = 2 })
  local observed = {}
  t:addObserver("a", function(_, key, value) observed[#observed + 1] = { key, value } end)
  t.a = 5
  t.b = 6
  T.eq(observed, { { "a", 5 } })
end)

T.test("preferences persist only when a top-level key is assigned", function()
  local LrPrefs = import "LrPrefs"
  local prefs = LrPrefs.prefsForPlugin()
  prefs.kept = { x = 1 }
  prefs.kept.y = 2 -- changes the live table only
  fake.restartPrefs()
  T.eq(LrPrefs.prefsForPlugin().kept, { x = 1 })
end)

T.test("LrPasswords offers store and retrieve only", function()
  local LrPasswords = import "LrPasswords"
  LrPasswords.store("k", "secret")
  T.eq(LrPasswords.retrieve("k"), "secret")
  T.eq(LrPasswords.delete, nil)
end)

T.test("LrUUID gives upper case with dashes", function()
  local uuid = (import "LrUUID").generateUUID()
  T.match(uuid, "^%x%x%x%x%x%x%x%x%-%x%x%x%x%-%x%x%x%x%-%x%x%x%x%-%x%x%x%x%x%x%x%x%x%x%x%x$")
  T.eq(uuid, uuid:upper())
end)

T.test("LrHttp takes headers only as an array of field and value, without control characters", function()
  local LrHttp = import "LrHttp"
  fake.http.handle(function() return { status = 200 } end)
  local cases = {
    { { Accept = "application/json" }, "not a map" },
    { { { field = "Authorization", value = "Bearer a\r\nX-Evil: 1" } }, "control character" },
    { { { "Accept", "application/json" } }, "field = text" },
  }
  for _, c in ipairs(cases) do
    local ok, err = fake.runTask(function()
      return pcall(function() return LrHttp.get("https://example.test/", c[1]) end)
    end)
    T.eq(ok, false, c[2])
  end
  local body, headers = fake.runTask(function()
    return LrHttp.get("https://example.test/", { { field = "Accept", value = "*/*" } }, 5)
  end)
  T.eq({ body, headers.status }, { "", 200 })
  T.eq(fake.http.requests()[1].timeout, 5)
end)

T.test("the catalogue refuses writes outside a gate and the private gate admits only the plug-in's fields", function()
  local catalog = fake.catalog.open()
  local photo = catalog:addPhoto({ uuid = "A" })
  local collection = catalog:addPublishedCollection({ name = "G" })
  T.raises(function() photo:setPropertyForPlugin(_PLUGIN, "photoUid", "x") end)
  local results = fake.runTask(function()
    local r = {}
    catalog:withPrivateWriteAccessDo(function()
      r.own = pcall(photo.setPropertyForPlugin, photo, _PLUGIN, "photoUid", "x")
      r.undeclared = pcall(photo.setPropertyForPlugin, photo, _PLUGIN, "nonsense", "x")
      r.foreign = pcall(photo.setPropertyForPlugin, photo, "com.other.plugin", "photoUid", "x")
      r.raw = pcall(photo.setRawMetadata, photo, "rating", 3)
      r.settings = pcall(collection.setCollectionSettings, collection, {})
      r.nested = pcall(catalog.withWriteAccessDo, catalog, "inner", function() end)
    end)
    catalog:withWriteAccessDo("full", function()
      r.fullRaw = pcall(photo.setRawMetadata, photo, "rating", 3)
      r.listValue = pcall(collection.setCollectionSettings, collection, { list = { 1 } })
    end)
    return r
  end)
  T.eq(results, {
    own = true, undeclared = false, foreign = false, raw = false, settings = false, nested = false,
    fullRaw = true, listValue = false,
  })
  T.eq(photo:getPropertyForPlugin(_PLUGIN, "photoUid"), "x")
end)

T.test("a busy catalogue waits for the time-out and answers aborted without running the work", function()
  local catalog = fake.catalog.open()
  catalog.busy = true
  local ran = false
  local start = fake.now()
  local outcome = fake.runTask(function()
    return catalog:withWriteAccessDo("x", function() ran = true end, { timeout = 30 })
  end)
  T.eq({ outcome, ran, fake.now() - start }, { "aborted", false, 30 })
end)

T.test("publish services make sets and collections as Lightroom does, siblings of one name included", function()
  local catalog = fake.catalog.open()
  local service = catalog:addPublishService({ settings = { credentialKey = "k" } })
  T.raises(function() service:createPublishedCollectionSet("Outside", nil, true) end)
  local made = fake.runTask(function()
    local r = {}
    catalog:withWriteAccessDo("structure", function()
      r.set = service:createPublishedCollectionSet("Weddings", nil, true)
      r.same = service:createPublishedCollectionSet("Weddings", nil, true)
      r.second = service:createPublishedCollectionSet("Weddings", nil, false)
      r.gallery = service:createPublishedCollection("Weddings", r.set, false)
      r.again = service:createPublishedCollection("Weddings", r.set, false)
    end)
    return r
  end)
  T.ok(made.set and made.same == made.set, "the existing set is returned when asked for")
  T.eq(made.second, nil, "no second sibling of the same name")
  T.ok(made.gallery, "a collection may share a set's name")
  T.eq(made.again, nil)
  T.eq(service:getChildCollectionSets(), { made.set })
  T.eq(made.set:getChildCollections(), { made.gallery })
  T.eq(made.gallery:getService(), service)
  T.eq(catalog:getPublishedCollectionByLocalIdentifier(made.gallery.localIdentifier), made.gallery)
  T.eq(catalog:getPublishServices(_PLUGIN.id), { service })
  T.eq(catalog:getPublishServices("com.other"), {})
end)

T.test("active sources mix constants and objects; photos are found by the plug-in's property", function()
  local catalog = fake.catalog.open()
  local collection = catalog:addPublishedCollection({ name = "G" })
  catalog.activeSources = { catalog.kAllPhotos, collection }
  T.eq(catalog:getActiveSources(), { "kAllPhotos", collection })
  local with = catalog:addPhoto({ uuid = "A", fields = { photoUid = "x" } })
  catalog:addPhoto({ uuid = "B" })
  T.eq(catalog:findPhotosWithProperty(_PLUGIN.id, "photoUid"), { with })
  T.eq(catalog:findPhotosWithProperty("com.other", "photoUid"), {})
  local results = fake.runTask(function()
    local r = {}
    catalog:withWriteAccessDo("labels", function()
      r.red = pcall(with.setRawMetadata, with, "colorNameForLabel", "red")
      r.pink = pcall(with.setRawMetadata, with, "colorNameForLabel", "pink")
      r.pick = pcall(with.setRawMetadata, with, "pickStatus", 1)
      r.two = pcall(with.setRawMetadata, with, "pickStatus", 2)
      r.added = pcall(collection.addPhotoByRemoteId, collection, with, "x", nil, true)
    end)
    return r
  end)
  T.eq(results, { red = true, pink = false, pick = true, two = false, added = true })
  T.eq(collection:getPublishedPhotos()[1]:getRemoteId(), "x")
  T.raises(function() collection:addPhotoByRemoteId(with, "y", nil, true) end)
end)

T.test("the export context: progress first, renditions that render in a task, cancelling", function()
  local catalog = fake.catalog.open()
  local service = catalog:addPublishService({ settings = { credentialKey = "k" } })
  local photos = { catalog:addPhoto({ uuid = "A" }), catalog:addPhoto({ uuid = "B" }), catalog:addPhoto({ uuid = "C" }) }
  local collection = catalog:addPublishedCollection({ name = "G", service = service, photos = photos })
  local context = fake.export.context({ collection = collection, cancelAfter = 2, exportSettings = { LR_format = "JPEG" },
    renditions = { { photo = photos[1], bytes = "one" }, { photo = photos[2], failure = "Disk full" },
      { photo = photos[3], bytes = "three" } } })
  T.eq({ context.propertyTable.credentialKey, context.propertyTable.LR_format }, { "k", "JPEG" })
  T.eq(next(context.propertyTable), nil, "an observable table")
  T.eq(context.publishedCollectionInfo.collectionSettings, nil)
  T.eq(context.exportSession:countRenditions(), 3)
  T.raises(function() context:renditions({ stopIfCanceled = true }) end)
  local seen = fake.runTask(function()
    local progress = context:configureProgress({ title = "t" })
    local out = {}
    for i, rendition in context:renditions({ stopIfCanceled = true }) do
      local ok, pathOrMessage = rendition:waitForRender()
      out[i] = { ok, ok and io.open(pathOrMessage):read("*a") or pathOrMessage }
      if ok then
        rendition:recordPublishedPhotoId("uid-" .. i)
      end
    end
    out.canceled = progress:isCanceled()
    return out
  end)
  T.eq(seen, { { true, "one" }, { false, "Disk full" }, canceled = true })
  T.eq(collection:getPublishedPhotos()[1]:getRemoteId(), "uid-1")
  T.eq(#context.record.rendered, 1)
end)

T.test("the scripted service checks transfers and replays a repeated operation key", function()
  local svc = fake.service.start({ origin = "https://api.example.test", token = "t" })
  local LrHttp = import "LrHttp"
  local function post(path, body, headers)
    return fake.runTask(function()
      local h = { { field = "Authorization", value = "Bearer t" } }
      for _, x in ipairs(headers or {}) do
        h[#h + 1] = x
      end
      local text, answer = LrHttp.post("https://api.example.test" .. path, body, h, headers and "PUT" or "POST")
      return answer.status, text
    end)
  end
  local uid, sha = string.rep("1", 32), sha256.hex("bytes")
  local declaration = string.format('{"operationKey":"k1","photoUid":"%s","versionUid":"%s:%s","catalogUid":"c",'
    .. '"contentSha256":"%s","sizeBytes":5,"contentType":"image/jpeg","isVirtualCopy":false,'
    .. '"exportSettings":{"format":"JPEG","quality":90,"longEdgePixels":null,"colorSpace":"sRGB"},'
    .. '"fileName":null,"title":null,"caption":null,"rating":null,"colorLabel":null,"pickStatus":null,'
    .. '"capturedAt":null}', uid, uid, sha, sha)
  T.eq(post("/v1/lightroom/versions", declaration), 201)
  T.eq(post("/v1/lightroom/versions", declaration), 201)
  T.eq(svc.versions[uid .. ":" .. sha].declarations, 1, "the repeat changed nothing")
  T.eq(svc.log[2].replayed, true)
  local put = "/v1/lightroom/versions/" .. uid .. ":" .. sha .. "/content"
  local jpeg = { { field = "Content-Type", value = "image/jpeg" } }
  T.eq(post(put, "bytez", { jpeg[1], { field = "Content-Length", value = "5" } }), 400, "another digest")
  T.eq(post(put, "bytes", { jpeg[1], { field = "Content-Length", value = "5" } }), 204)
  T.eq(post("/v1/lightroom/nowhere", "{}"), 404)
  T.eq(fake.runTask(function()
    local _, answer = LrHttp.get("https://api.example.test/v1/lightroom/libraries")
    return answer.status
  end), 401, "without the token")
end)
