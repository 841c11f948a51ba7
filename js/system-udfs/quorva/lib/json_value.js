// Values from their JSON form: the server library's conversion, shared with every function.
export { jsonToValue } from "quorva/values";
