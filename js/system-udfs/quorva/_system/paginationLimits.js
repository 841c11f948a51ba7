// The read limits of the system functions' pages.
export const maximumRowsRead = 10000;
export const maximumBytesRead = 5000000;
