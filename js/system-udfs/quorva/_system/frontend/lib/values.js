// The dashboard cannot send undefined inside JSON, so it sends this text in its place; wherever a
// filter value, an index bound or a patched field equals it, the system functions use undefined.
export const UNDEFINED_PLACEHOLDER =
  "__QUORVA_PLACEHOLDER_undefined_I23atX0jcndVbFgXoQZffsih7eAqktCyFjgUuAeNBtfr3ySOljPSPSEOPFgprkdBO3zXNiGEJxmJ5ZFPc5C5qKesG80QRPvlJe8vgSxAt9feLTwxTg4PHfVwUaTEJU67FDwldWmTxp1guMPwxQ2jOuhEryTBf3mQ";
