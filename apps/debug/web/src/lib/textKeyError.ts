// A failure whose message is a key of the text table, shown in the current language.
import type { TextKey } from '../i18n/texts'
import { errorText } from './errorText'

/** Thrown by the send helpers for failures the page words itself (e.g. "tx.empty"). */
export class TextKeyError extends Error {
  constructor(readonly key: TextKey) {
    super(key)
    this.name = 'TextKeyError'
  }
}

/** The text to show for any failure: a table key through `t`, an Error's message, or the text itself. */
export function failureText(reason: unknown, t: (key: TextKey) => string): string {
  return reason instanceof TextKeyError ? t(reason.key) : errorText(reason)
}
