// The plain text of a failure, whatever it was thrown or rejected with.

/** The plain text of a rejection: a string as it is, an Error's message, anything else as text. */
export function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason
  if (reason instanceof Error) return reason.message
  return String(reason)
}
