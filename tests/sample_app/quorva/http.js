import { httpAction, httpRouter } from "quorva/server";

const http = httpRouter();

http.route({
  path: "/notes",
  method: "GET",
  handler: httpAction(async () => new Response("notes")),
});

http.route({
  pathPrefix: "/files/",
  method: "POST",
  handler: httpAction(async (_ctx, request) => new Response(await request.text())),
});

export default http;
