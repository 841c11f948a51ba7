import { defineComponent } from "quorva/server";
import { v } from "quorva/values";

export default defineComponent("counter", {
  args: { start: v.number() },
  envVars: { LABEL: v.string() },
});
