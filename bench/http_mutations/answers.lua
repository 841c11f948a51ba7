-- What the request scripts share: a JSON POST, and every answer checked for "status":"success"
-- (an error answer of a function call is still HTTP 200, which wrk alone would count as done).
-- Each wrk thread counts in its own Lua state (`thread_id` numbers them from 1); `done` adds the
-- counts up and prints "failed answers: N", which bench/compare-http-mutations requires to be 0.
local threads = {}

function setup(thread)
  table.insert(threads, thread)
  thread:set("thread_id", #threads)
end

function post_json(body)
  wrk.method = "POST"
  wrk.body = body
  wrk.headers["Content-Type"] = "application/json"
end

failed = 0

function response(status, headers, body)
  if status ~= 200 or not string.find(body, '"status":"success"', 1, true) then
    failed = failed + 1
  end
end

function done(summary, latency, requests)
  local total = 0
  for _, thread in ipairs(threads) do
    total = total + thread:get("failed")
  end
  io.write(string.format("failed answers: %d\n", total))
end
