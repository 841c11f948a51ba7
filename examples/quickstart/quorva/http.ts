import { anyApi, httpAction, httpRouter } from "quorva/server";

const http = httpRouter();

// GET /http/messages on the API port (or /messages on the HTTP-actions port): the newest messages
// as JSON.
http.route({
  path: "/messages",
  method: "GET",
  handler: httpAction(async (ctx) => {
    const messages = await ctx.runQuery(anyApi.messages.list, {});
    return new Response(JSON.stringify(messages), {
      headers: { "Content-Type": "application/json" },
    });
  }),
});

export default http;
