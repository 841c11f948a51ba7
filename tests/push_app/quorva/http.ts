import { anyApi, httpAction, httpRouter } from "quorva/server";

const http = httpRouter();

http.route({
  path: "/hello",
  method: "GET",
  handler: httpAction(async () => new Response("hello over http")),
});

http.route({
  path: "/messages",
  method: "POST",
  handler: httpAction(async (ctx, request) => {
    const { author, body } = await request.json();
    await ctx.runMutation(anyApi.messages.add, { author, body });
    const count = await ctx.runQuery(anyApi.messages.count, {});
    return new Response(JSON.stringify({ count }), {
      headers: { "Content-Type": "application/json" },
    });
  }),
});

export default http;
