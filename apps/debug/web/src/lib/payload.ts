// The bytes of one send or loop, built from the draft and the channel's send settings.

import { isBlank, parseEscapes, parseHex } from './sendText'
import { TextKeyError } from './textKeyError'
import type { ByteMode, ChecksumChoice, EolChoice } from './traffic'

/** Bytes appended for each end-of-line choice. */
export const EOL_BYTES: Record<EolChoice, readonly number[]> = {
  none: [],
  cr: [13],
  lf: [10],
  crlf: [13, 10],
}

/** The send settings the payload depends on. */
export interface PayloadSettings {
  txMode: ByteMode
  checksum: ChecksumChoice
  appendEol: EolChoice
}

/** Asks the backend for the bytes followed by their checksum (compute_checksum). */
export type ComputeChecksum = (bytes: number[], kind: Exclude<ChecksumChoice, 'none'>) => Promise<number[]>

/** The draft's bytes in its mode; a blank draft fails with tx.empty. */
export function parseDraft(draft: string, mode: ByteMode): number[] {
  if (isBlank(draft)) throw new TextKeyError('tx.empty')
  return mode === 'hex' ? parseHex(draft) : parseEscapes(draft)
}

/**
 * The payload, in this order: blank check, parse, the checksum (hex mode only), the end of
 * line, and a final check that something is left to send.
 */
export async function buildPayload(
  draft: string,
  settings: PayloadSettings,
  computeChecksum: ComputeChecksum,
): Promise<number[]> {
  const { txMode, checksum, appendEol } = settings // as they are when the send was asked for
  let bytes = parseDraft(draft, txMode)
  if (txMode === 'hex' && checksum !== 'none') bytes = await computeChecksum(bytes, checksum)
  bytes = [...bytes, ...EOL_BYTES[appendEol]]
  if (bytes.length === 0) throw new TextKeyError('tx.empty')
  return bytes
}
