// The constructors the dashboard's function runner wraps its code in.
export { query, internalQuery } from "quorva/server";
