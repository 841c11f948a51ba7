// quorva/values: script values, their JSON form, validators and QuorvaError.
export { v, Validator, isValidator, asObjectValidator, validatorJsonText } from "./validator.js";
export { valueToJson, jsonToValue, patchValueToJson, bigintToJson } from "./value.js";
export { QuorvaError, isQuorvaError } from "./errors.js";
export * as Base64 from "./base64.js";
