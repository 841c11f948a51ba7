-- wrk: POST /api/query `messages:byAuthor` (an indexed query) with an author that no earlier
-- request named: "quorva-<thread>-<n>", so that no answer comes from a cache.
dofile(debug.getinfo(1, "S").source:match("^@(.*/)") .. "answers.lua")

local sent = 0

function init(args)
  post_json("")
end

function request()
  sent = sent + 1
  local body = '{"path":"messages:byAuthor","args":{"author":"quorva-' .. thread_id .. "-" .. sent .. '"}}'
  return wrk.format(nil, nil, nil, body)
end
