// A recording stand-in for the server's side of the syscall interface: each call is kept as its
// name and parsed arguments, and answered from a table of handlers by name.

export function installHost(handlers = {}) {
  const calls = [];
  const answer = (name, argsText) => {
    const args = JSON.parse(argsText);
    calls.push({ name, args });
    const handler = handlers[name];
    if (handler === undefined) throw new Error(`no answer for ${name}`);
    return JSON.stringify(handler(args));
  };
  globalThis.Quorva = {
    syscall: answer,
    asyncSyscall: async (name, argsText) => answer(name, argsText),
    jsSyscall: (name, args) => {
      calls.push({ name, args });
      return handlers[name](args);
    },
  };
  return calls;
}

export function removeHost() {
  delete globalThis.Quorva;
}
