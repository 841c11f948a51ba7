// Asynchronous context: V8 keeps one embedder value per context across `then` and `await`; the
// snapshot build put its two accessors on `Quorva`, and they are taken off again here.
let getContinuationData;
let setContinuationData;

export function takeContinuationDataFunctions(quorva) {
  getContinuationData = quorva.getContinuationPreservedEmbedderData;
  setContinuationData = quorva.setContinuationPreservedEmbedderData;
  delete quorva.getContinuationPreservedEmbedderData;
  delete quorva.setContinuationPreservedEmbedderData;
}

export function getContinuationPreservedEmbedderData() {
  return getContinuationData();
}

export function setContinuationPreservedEmbedderData(value) {
  setContinuationData(value);
}
