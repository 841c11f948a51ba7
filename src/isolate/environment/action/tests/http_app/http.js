// The router of the HTTP action tests, bundled with the server library as the push tool does.
import { anyApi, httpAction, httpRouter } from "quorva/server";

const http = httpRouter();

http.route({
  path: "/hello",
  method: "GET",
  handler: httpAction(
    async (_ctx, request) =>
      new Response(`hello ${new URL(request.url).searchParams.get("name")}`, {
        status: 201,
        headers: { "x-app": request.headers.get("x-app") ?? "none" },
      }),
  ),
});

// Each chunk of the request body goes back as soon as it arrives, upper-cased.
http.route({
  path: "/echo",
  method: "POST",
  handler: httpAction(async (_ctx, request) => {
    const reader = request.body.getReader();
    const body = new ReadableStream({
      async pull(controller) {
        const { done, value } = await reader.read();
        if (done) {
          controller.close();
          return;
        }
        controller.enqueue(new TextEncoder().encode(new TextDecoder().decode(value).toUpperCase()));
      },
    });
    return new Response(body, { headers: { "content-type": "text/plain" } });
  }),
});

// `size` bytes in chunks of `chunk` bytes.
http.route({
  pathPrefix: "/bytes/",
  method: "GET",
  handler: httpAction(async (_ctx, request) => {
    const params = new URL(request.url).searchParams;
    let left = Number(params.get("size"));
    const chunk = Number(params.get("chunk"));
    const body = new ReadableStream({
      pull(controller) {
        if (left === 0) {
          controller.close();
          return;
        }
        const n = Math.min(chunk, left);
        left -= n;
        controller.enqueue(new Uint8Array(n).fill(97));
      },
    });
    return new Response(body);
  }),
});

// One chunk, then nothing until the client goes away; the abort is logged and the body ends.
http.route({
  path: "/wait",
  method: "GET",
  handler: httpAction(async (_ctx, request) => {
    const body = new ReadableStream({
      start(controller) {
        controller.enqueue(new TextEncoder().encode("first"));
        request.signal.addEventListener("abort", () => {
          console.log("request aborted");
          controller.close();
        });
      },
    });
    return new Response(body);
  }),
});

http.route({
  path: "/fail",
  method: "GET",
  handler: httpAction(async () => {
    throw new Error("the handler failed");
  }),
});

// A body of one chunk "first"; the next read waits `wait` milliseconds, then runs `then`.
function firstThen(wait, then) {
  let pulls = 0;
  return new ReadableStream({
    async pull(controller) {
      if (pulls++ === 0) {
        controller.enqueue(new TextEncoder().encode("first"));
        return;
      }
      if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
      then(controller);
    },
  });
}

// One chunk, then the body fails: at once with `wait=0`, else after `wait` milliseconds.
http.route({
  path: "/broken",
  method: "GET",
  handler: httpAction(async (_ctx, request) => {
    const wait = Number(new URL(request.url).searchParams.get("wait"));
    return new Response(
      firstThen(wait, (controller) => controller.error(new Error("the body failed"))),
    );
  }),
});

// Past the user time limit before answering, or after the first chunk went out.
http.route({
  path: "/spin",
  method: "GET",
  handler: httpAction(async (_ctx, request) => {
    if (new URL(request.url).searchParams.get("when") === "before") for (;;);
    return new Response(
      firstThen(100, () => {
        for (;;);
      }),
    );
  }),
});

// A mutation, a query and an action called from the handler, and a query that throws.
http.route({
  path: "/nested",
  method: "POST",
  handler: httpAction(async (ctx) => {
    const n = await ctx.runMutation(anyApi.calls.add, { n: 3 });
    const count = await ctx.runQuery(anyApi.calls.count, {});
    const twice = await ctx.runAction(anyApi.calls.twice, { n });
    let failed = null;
    try {
      await ctx.runQuery(anyApi.calls.boom, {});
    } catch (e) {
      failed = e.message;
    }
    return new Response(JSON.stringify({ n, count, twice, failed }));
  }),
});

export default http;
