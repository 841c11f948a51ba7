-- wrk: POST /api/mutation `messages:send` with a 64-byte message body, the same on every request.
dofile(debug.getinfo(1, "S").source:match("^@(.*/)") .. "answers.lua")
post_json('{"path":"messages:send","args":{"author":"quorva","body":"' .. string.rep("m", 64) .. '"}}')
