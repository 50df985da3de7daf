// Multi-send entries: the entries file, the rules for reading entries, and what a sequence sends.

import { parseDraft } from './payload'
import { isBlank } from './sendText'
import { TextKeyError } from './textKeyError'
import type { ByteMode } from './traffic'

/** One stored send entry of a channel. */
export interface MultiSendEntry {
  enabled: boolean
  text: string
  mode: ByteMode
  comment: string
}

export const ENTRIES_FILE_NAME = 'multi-send.json'
export const ENTRIES_FILTERS = [{ name: 'Multi-Send Entries', extensions: ['json'] }]

/** A new entry: enabled, hex, empty. */
export function newEntry(): MultiSendEntry {
  return { enabled: true, text: '', mode: 'hex', comment: '' }
}

/** The entries file: the entries as stored, indented by two spaces, with a final "\n". */
export function entriesFileText(entries: readonly MultiSendEntry[]): string {
  return JSON.stringify(entries, null, 2) + '\n'
}

/**
 * One entry read from outside (a file, storage, a project): null without a string `text`;
 * disabled only by `enabled` exactly false, "ascii" only by `mode` exactly "ascii", the
 * comment when it is a string. Other keys are dropped.
 */
export function entryFrom(value: unknown): MultiSendEntry | null {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return null
  const item = value as Record<string, unknown>
  if (typeof item.text !== 'string') return null
  return {
    enabled: item.enabled !== false,
    text: item.text,
    mode: item.mode === 'ascii' ? 'ascii' : 'hex',
    comment: typeof item.comment === 'string' ? item.comment : '',
  }
}

/** The entries of an imported file's text; throws an Error with the reason it is refused. */
export function parseEntriesFile(text: string): MultiSendEntry[] {
  const value: unknown = JSON.parse(text)
  if (!Array.isArray(value)) throw new Error('not an array')
  return value.map((item) => {
    const entry = entryFrom(item)
    if (!entry) throw new Error('entry missing text')
    return entry
  })
}

/**
 * Entries kept in local storage or a project file: read by the import rules, so the panel only
 * ever holds well-formed entries; a stored element without a string text is left out, and a
 * value that is not a list gives none.
 */
export function storedEntries(value: unknown): MultiSendEntry[] {
  if (!Array.isArray(value)) return []
  return value.map(entryFrom).filter((entry): entry is MultiSendEntry => entry !== null)
}

/** The bytes of one entry: blank fails with tx.empty; no checksum, no end of line. */
export function entryBytes(entry: MultiSendEntry): number[] {
  return parseDraft(entry.text, entry.mode)
}

/**
 * The payloads of a sequence: the enabled, non-blank entries in list order, each parsed (the
 * first failure throws); none at all fails with ms.noEnabled.
 */
export function sequencePayloads(entries: readonly MultiSendEntry[]): number[][] {
  const payloads = entries.filter((e) => e.enabled && !isBlank(e.text)).map(entryBytes)
  if (payloads.length === 0) throw new TextKeyError('ms.noEnabled')
  return payloads
}
