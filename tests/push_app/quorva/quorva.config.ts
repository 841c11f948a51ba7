import { defineApp } from "quorva/server";
import counter from "./components/counter/quorva.config";

const app = defineApp();
app.use(counter, { args: { start: 10 }, env: { LABEL: "pushed by the app" } });

export default app;
