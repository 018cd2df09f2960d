-- Comments, likes and approval verdicts: the computations and the two callbacks of
-- the comment panel and the rating column.
local T = require "testing"
local fake = T.fake
local S = require "support"

T.test("service time stamps in seconds since 1970, never through the time zone", function()
  local Feedback = require "QuillaronFeedback"
  local cases = {
    { "2026-08-15T20:02:02.933Z", 1786824122 },
    { "2026-08-15T20:02:02Z", 1786824122 },
    { "2026-08-15T20:02:02", 1786824122 },
    { "1970-01-01T00:00:00Z", 0 },
    { "2000-02-29T12:00:00Z", 951825600 },
    { "2026-02-30T10:00:00Z", 1772445600, "30 February counts as 2 March" },
    { "2026-12-31T23:59:60Z", 1798761600, "a leap second" },
    { "2026-13-01T00:00:00Z", nil },
    { "2026-00-10T00:00:00Z", nil },
    { "2026-01-32T00:00:00Z", nil },
    { "2026-01-01T24:00:00Z", nil },
    { "2026-01-01T10:60:00Z", nil },
    { "2026-01-01 10:00:00Z", nil },
    { "2026-01-01T10:00:00+02:00", nil },
    { "26-01-01T10:00:00Z", nil },
    { 1786824122, nil },
  }
  for _, c in ipairs(cases) do
    T.eq(Feedback.isoToPosix(c[1]), c[2], c[3] or tostring(c[1]))
  end
end)

T.test("verdicts as panel comments and as the Approval field", function()
  local Feedback = require "QuillaronFeedback"
  local full = { id = "a1", decision = "changes", note = "Crop tighter", galleryTitle = "Ceremony",
    signedBy = "Anna Nowak", submittedAt = "2026-08-15T20:02:02.933Z" }
  T.eq(Feedback.approvalComment(full), { commentId = "approval:a1", commentText = "✎ Changes requested: Crop tighter (Ceremony)",
    realname = "Anna Nowak", createdAt = "2026-08-15T20:02:02.933Z" })
  local texts = {
    { { id = 1, decision = "accepted" }, "✓ Accepted", "Accepted" },
    { { id = 2, decision = "rejected", note = "", galleryTitle = "" }, "✗ Rejected", "Rejected" },
    { { id = 3, decision = "accepted", signedBy = "Jan", submittedAt = "2026-08-15T20:02:02Z" }, "✓ Accepted",
      "Accepted — Jan, 2026-08-15" },
    { { id = 4, decision = "changes", signedBy = "Jan", submittedAt = "yesterday" }, "✎ Changes requested",
      "Changes requested — Jan" },
    { { id = 5, decision = "maybe" }, nil, nil },
    { "accepted", nil, nil },
  }
  for _, c in ipairs(texts) do
    local comment = Feedback.approvalComment(c[1])
    T.eq(comment and comment.commentText, c[2], T.describe(c[1]))
    T.eq(Feedback.approvalSummary(c[1]), c[3], T.describe(c[1]))
  end
end)

T.test("the decisive verdict: the most severe, the newest among equals", function()
  local Feedback = require "QuillaronFeedback"
  local function ids(list)
    local out = {}
    for i, a in ipairs(list) do
      out[i] = { id = i, decision = a }
    end
    return out
  end
  local cases = {
    { { "rejected", "accepted", "rejected" }, 1 },
    { { "accepted", "changes", "accepted" }, 2 },
    { { "accepted", "accepted" }, 1 },
    { { "withdrawn", "accepted" }, 2 },
    { { "withdrawn" }, nil },
    { {}, nil },
  }
  for _, c in ipairs(cases) do
    local decisive = Feedback.decisiveApproval(ids(c[1]))
    T.eq(decisive and decisive.id, c[2], table.concat(c[1], ","))
  end
  local byUid = Feedback.decisiveByUid({
    { id = 1, photoUid = "p1", decision = "accepted" },
    { id = 2, photoUid = "p2", decision = "changes" },
    { id = 3, photoUid = "p1", decision = "rejected" },
    { id = 4, decision = "rejected" },
    { id = 5, photoUid = "p3", decision = "unknown" },
    "junk",
  })
  T.eq({ byUid.p1.id, byUid.p2.id, byUid.p3 }, { 3, 2, nil })
end)

T.test("batches, remote ids and the index by photo uid", function()
  local Feedback = require "QuillaronFeedback"
  local sizes = {}
  for i, slice in ipairs(Feedback.chunk({ 1, 2, 3, 4, 5 }, 2)) do
    sizes[i] = #slice
  end
  T.eq(sizes, { 2, 2, 1 })
  T.eq(Feedback.chunk({}, 50), {})
  T.raises(function() Feedback.chunk({ 1 }, 0) end, "batch size must be a positive integer")
  T.eq(Feedback.remoteIdsOf({ { remoteId = "a" }, { remoteId = "" }, {}, { remoteId = 5 }, { remoteId = "b" } }),
    { "a", "b" })
  local map = Feedback.indexByUid({ { photoUid = "a", likes = 1 }, { photoUid = 5 }, "x", { photoUid = "b" } })
  T.eq(map, { a = { photoUid = "a", likes = 1 }, b = { photoUid = "b" } })
  T.eq(Feedback.indexByUid({ { photoUid = "c" } }, map).c, { photoUid = "c" }, "into the map given")
end)

-- A selection of published photos (n with a remote id, then `unpublished` without).
local function selection(n, unpublished)
  local infos = {}
  for i = 1, n do
    infos[i] = { remoteId = S.uid(i), photo = {}, url = "" }
  end
  for _ = 1, unpublished or 0 do
    infos[#infos + 1] = { photo = {} }
  end
  return infos
end

local function panel(settings, infos)
  local provider = require "QuillaronPublishServiceProvider"
  local comments, ratings = {}, {}
  fake.runTask(function()
    provider.getCommentsFromPublishedCollection(settings, infos, function(args)
      comments[#comments + 1] = args
    end)
    provider.getRatingsFromPublishedCollection(settings, infos, function(args)
      ratings[#ratings + 1] = args
    end)
  end)
  return comments, ratings
end

T.test("a selection of 120 is asked in batches of 50; photos without feedback are cleared", function()
  local w = S.world()
  local settings = w.service:getPublishSettings()
  w.svc.feedback[S.uid(2)] = {
    likes = 4,
    comments = { { id = "c1", body = "Lovely", displayName = "Ewa", createdAt = "2026-08-15T20:02:02.933Z" },
      { id = "c2", body = "Again", displayName = "Ola", createdAt = "soon" } },
    approvals = { { id = "v1", decision = "accepted", signedBy = "Anna", submittedAt = "2026-08-16T08:00:00Z" },
      { id = "v2", decision = "someday" } },
  }
  local infos = selection(120, 3)
  local comments, ratings = panel(settings, infos)

  local batches = {}
  for i, r in ipairs(w.svc:requests("feedback$")) do
    batches[i] = #r.body.photoUids
  end
  T.eq(batches, { 50, 50, 20, 50, 50, 20 }, "comments, then ratings; unpublished photos cost nothing")
  T.eq({ #comments, #ratings }, { 123, 123 }, "every photo of the selection")
  T.eq(comments[2].publishedPhoto, infos[2])
  local LrDate = import "LrDate"
  T.eq(comments[2].comments, {
    { commentId = "approval:v1", commentText = "✓ Accepted", realname = "Anna",
      dateCreated = LrDate.timeFromPosixDate(1786867200) },
    { commentId = "c1", commentText = "Lovely", realname = "Ewa", dateCreated = LrDate.timeFromPosixDate(1786824122) },
    { commentId = "c2", commentText = "Again", realname = "Ola" },
  })
  T.eq(comments[1].comments, {}, "a photo without feedback gets an empty list")
  T.eq(comments[123].comments, {})
  T.eq({ ratings[1].rating, ratings[2].rating, ratings[123].rating }, { 0, 4, 0 })
  T.eq(ratings[2].publishedPhoto, infos[2])
end)

T.test("a failed fetch or no token leaves the panel and the ratings untouched", function()
  local cases = {
    { "the second batch fails", function(w)
      local n = 0
      fake.http.handle(function(request)
        n = n + 1
        if n % 2 == 0 then
          return { error = { errorCode = "timedOut" } }
        end
        return w.svc:handle(request)
      end)
    end, 4 },
    { "no token", function() import("LrPasswords").store(S.KEY, "") end, 0 },
  }
  for _, c in ipairs(cases) do
    fake.reset()
    T.unloadPlugin()
    local w = S.world()
    c[2](w)
    local comments, ratings = panel(w.service:getPublishSettings(), selection(60))
    T.eq({ #comments, #ratings }, { 0, 0 }, c[1])
    T.eq(#fake.http.requests(), c[3], c[1])
    T.settled(c[1])
  end
  -- Nothing published in the selection: nothing asked, every photo cleared.
  fake.reset()
  T.unloadPlugin()
  local w = S.world()
  local comments, ratings = panel(w.service:getPublishSettings(), selection(0, 2))
  T.eq({ #comments, #ratings, #fake.http.requests() }, { 2, 2, 0 })
  T.eq({ comments[1].comments, ratings[2].rating }, { {}, 0 })
end)
