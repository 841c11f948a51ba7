// quorva/values: script values, their JSON form, validators and QuorvaError (the sources sit with
// the server library's, so that their stack frames count as the library's).
export {
  v,
  Validator,
  isValidator,
  asObjectValidator,
  validatorJsonText,
} from "../server/impl/values/validator.js";
export {
  valueToJson,
  jsonToValue,
  patchValueToJson,
  bigintToJson,
} from "../server/impl/values/value.js";
export { QuorvaError, isQuorvaError } from "../server/impl/values/errors.js";
export * as Base64 from "../server/impl/values/base64.js";
