// The library's version, sent with the syscalls whose behaviour depends on it.
export const version = "1.50.0";
