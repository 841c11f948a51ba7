import { defineApp } from "quorva/server";
import counter from "./components/counter/quorva.config.js";

const app = defineApp();
app.use(counter, { args: { start: 10 }, httpPrefix: "/counter/" });

export default app;
