-- Shared set-ups of the plug-in's scenario tests: a catalogue with a Quillaron publish
-- service, a library and an album set, photos, and the scripted service.
local T = require "testing"
local fake = T.fake

local S = {}

S.ORIGIN = "https://api.example.test"
S.TOKEN = T.settings.tokenPrefix .. "scenario-token"
S.KEY = "quillaron-token-1-100000"

-- Lightroom's uuid of photo n (upper case with dashes) and the photo uid it seeds.
function S.uuid(n)
  return string.format("%08X-0000-4000-8000-%012X", n, n)
end

function S.uid(n)
  return (S.uuid(n):gsub("-", ""):lower())
end

function S.bytes(n, edit)
  return string.format("JPEG of photo %d%s", n, edit and (" " .. edit) or "")
end

function S.envelope(code, message)
  return string.format('{"error":{"code":"%s","message":"%s"}}', code, message)
end

-- options: photos (count), libraryName, albumName, collectionName, settings (of the
-- collection), token (false: none stored), noSets (the collection sits in the album
-- set directly under the service's top level when false).
function S.world(options)
  options = options or {}
  local w = {}
  w.catalog = fake.catalog.open()
  if options.token ~= false then
    import("LrPasswords").store(S.KEY, S.TOKEN)
  end
  w.service = w.catalog:addPublishService({
    settings = { credentialKey = S.KEY, apiOrigin = S.ORIGIN, studioName = "Studio", notifyRecipients = false },
  })
  w.library = w.catalog:addPublishedCollectionSet({ name = options.libraryName or "Lib", service = w.service })
  w.album = w.catalog:addPublishedCollectionSet({ name = options.albumName or "Album", parent = w.library })
  w.photos = {}
  for n = 1, options.photos or 3 do
    w.photos[n] = w.catalog:addPhoto({
      uuid = S.uuid(n),
      formatted = { fileName = string.format("IMG_%04d.jpg", n), title = "", caption = "", label = "" },
      raw = { rating = 0, pickStatus = 0, dateTimeOriginalISO8601 = "2026-06-01T12:00:00" },
    })
  end
  w.collection = w.catalog:addPublishedCollection({
    name = options.collectionName or "Ceremony",
    parent = w.album,
    photos = w.photos,
    settings = options.settings or { status = "published", visibility = "public" },
  })
  w.svc = fake.service.start({ origin = S.ORIGIN, token = S.TOKEN })
  return w
end

-- What Lightroom renders: a list of photo numbers, each rendered to its bytes, or
-- { n, bytes = ... } / { n, failure = "..." }.
function S.renditions(w, list)
  local out = {}
  for i, spec in ipairs(list) do
    if type(spec) == "number" then
      spec = { spec }
    end
    out[i] = { photo = w.photos[spec[1]], bytes = spec.bytes or S.bytes(spec[1]), failure = spec.failure }
  end
  return out
end

-- One Publish as Lightroom runs it: processRenderedPhotos in the export task. Answers
-- whether it succeeded, the error, and the export context.
function S.publish(w, list, extra)
  extra = extra or {}
  local context = fake.export.context({
    collection = w.collection,
    renditions = S.renditions(w, list),
    exportSettings = extra.exportSettings or { LR_jpeg_quality = 0.8 },
    cancelAfter = extra.cancelAfter,
  })
  local provider = require "QuillaronPublishServiceProvider"
  local ok, err = fake.runTask(function()
    return import("LrFunctionContext").pcallWithContext("publish", function(functionContext)
      provider.processRenderedPhotos(functionContext, context)
    end)
  end)
  return ok, err, context
end

function S.publishAll(w)
  local list = {}
  for n = 1, #w.photos do
    list[n] = n
  end
  local ok, err, context = S.publish(w, list)
  assert(ok, "the publish of every photo failed: " .. tostring(err))
  return context
end

-- Runs fn in a task with the yield-safe protected call; answers ok and the error.
function S.protected(fn, ...)
  local args = { ... }
  return fake.runTask(function()
    return import("LrFunctionContext").pcallWithContext("t", function()
      return fn(unpack(args))
    end)
  end)
end

return S
