--[[
Benchmark of the Lightroom plug-in's publish decisions for a 5,000-photo collection:
the target manifest and completeness check, the manifest items and their chunks
(JSON bodies included, as sent), and the batching of missing-version questions.
Goal: the whole under 200 ms.

Run by hand, after configuring a build directory (the plug-in's configured copy is
read from there):
    lua5.1 bench/plugin_publish_plan_bench.lua <build dir> [repetitions]
]]

local buildDir = arg[1]
if not buildDir then
  io.stderr:write("usage: lua5.1 bench/plugin_publish_plan_bench.lua <build dir> [repetitions]\n")
  os.exit(2)
end
local repetitions = tonumber(arg[2]) or 20
package.path = buildDir .. "/quillaron.lrplugin/?.lua;" .. package.path

local Json = require "QuillaronJson"
local Manifest = require "QuillaronManifest"
local Plan = require "QuillaronPublishPlan"

local PHOTOS = 5000
local GOAL_MS = 200

local function hex(n, width)
  return string.format("%0" .. width .. "x", n)
end

-- A republish: the collection's order, a fifth of it rendered again, the rest stored.
local order, rendered, stored = {}, {}, {}
for n = 1, PHOTOS do
  local uid = hex(n, 32)
  local sha = hex(n, 64)
  order[n] = { photoUid = uid, name = string.format("IMG_%05d.jpg", n) }
  local version = { versionUid = Manifest.versionUid(uid, sha), contentSha256 = sha }
  if n % 5 == 0 then
    rendered[uid] = version
  else
    stored[uid] = version
  end
end

local function plan()
  local entries, missing = Plan.targetManifest(order, rendered, stored)
  assert(#missing == 0 and Plan.activationRefusal(PHOTOS, entries) == nil)
  return entries
end

local function manifestChunks(entries)
  return Manifest.chunk(Manifest.build(entries))
end

local function manifestBodies(chunks)
  local bytes = 0
  for index, chunk in ipairs(chunks) do
    bytes = bytes + #Json.encode({ operationKey = "lr:manifest:1:1:100000", chunkIndex = index - 1, items = chunk,
      transferred = PHOTOS })
  end
  return bytes
end

-- The questions of a whole collection, window by window as a publish asks them.
local function missingBatches(entries)
  local batches = {}
  for first = 1, #entries, Plan.TRANSFER_WINDOW do
    local window = {}
    for i = first, math.min(first + Plan.TRANSFER_WINDOW - 1, #entries) do
      window[#window + 1] = entries[i]
    end
    for _, batch in ipairs(Plan.missingQueryBatches(Manifest.versionUids(window))) do
      batches[#batches + 1] = batch
    end
  end
  return batches
end

-- Each question's body, and the service's answer read back into the missing set.
local function missingBodies(batches)
  for i, batch in ipairs(batches) do
    Json.encode({ versionUids = batch, transferred = (i - 1) * Plan.TRANSFER_WINDOW })
    local answer = Json.decode('{"data":{"versionUids":' .. Json.encode(batch) .. "}}")
    Plan.missingSet(answer.data.versionUids)
  end
  return #batches
end

local function timed(fn, ...)
  local start = os.clock()
  local result = fn(...)
  return (os.clock() - start) * 1000, result
end

local ROWS = {
  { "plan", "target manifest + completeness check" },
  { "chunks", "manifest items and chunks of 90" },
  { "chunkBodies", "  their JSON bodies" },
  { "batches", "missing-version batches, window by window" },
  { "batchBodies", "  their JSON bodies and answers" },
}
local samples = { total = {} }
for _, row in ipairs(ROWS) do
  samples[row[1]] = {}
end
for _ = 1, repetitions do
  local t = {}
  local entries, chunks, batches
  t.plan, entries = timed(plan)
  t.chunks, chunks = timed(manifestChunks, entries)
  t.chunkBodies = timed(manifestBodies, chunks)
  t.batches, batches = timed(missingBatches, entries)
  t.batchBodies = timed(missingBodies, batches)
  local total = 0
  for _, row in ipairs(ROWS) do
    table.insert(samples[row[1]], t[row[1]])
    total = total + t[row[1]]
  end
  table.insert(samples.total, total)
end

local function median(list)
  table.sort(list)
  return list[math.floor((#list + 1) / 2)]
end

local entries = plan()
print(string.format("%d photos: %d manifest chunks, %d missing-version questions; %d repetitions, CPU time, median",
  PHOTOS, #manifestChunks(entries), #missingBatches(entries), repetitions))
for _, row in ipairs(ROWS) do
  print(string.format("  %-44s %7.1f ms", row[2], median(samples[row[1]])))
end
local total = median(samples.total)
print(string.format("  %-44s %7.1f ms  (goal under %d ms: %s)", "total", total, GOAL_MS,
  total < GOAL_MS and "met" or "NOT MET"))
