-- wrk: POST /api/query `messages:get` of the document id given after `--` on wrk's command line.
dofile(debug.getinfo(1, "S").source:match("^@(.*/)") .. "answers.lua")

function init(args)
  if not args[1] or not args[1]:match("^[%w_-]+$") then
    error("query.lua: give the document id after --")
  end
  post_json('{"path":"messages:get","args":{"id":"' .. args[1] .. '"}}')
end
