// The stored form of the channel list (local storage and project files share it).
import {
  GROUP_NAMES,
  defaultGroups,
  isChannelId,
  isPlainObject,
  normalizeChannel,
  withFreshState,
  type ChannelRecord,
  type MultiSendEntry,
} from './channelRecord'

export const CHANNELS_KEY = 'debug-channels'

/** A list of records and the id the next new channel gets. */
export interface LoadedChannels {
  channels: ChannelRecord[]
  nextId: number
}

/**
 * Reads the stored list. Anything but a JSON array gives no channels. Elements that are not
 * objects are skipped; a record whose id is not a positive safe integer, or repeats an earlier
 * one, gets the next free id, so two records never share one backend channel; every other
 * field is checked by normalizeChannel.
 */
export function loadChannels(text: string | null): LoadedChannels {
  let parsed: unknown
  try {
    parsed = text ? JSON.parse(text) : null
  } catch {
    parsed = null
  }
  if (!Array.isArray(parsed)) return { channels: [], nextId: 1 }
  return fromStoredList(parsed)
}

/** Normalises a list of stored records (see loadChannels) and finds the next id. */
export function fromStoredList(elements: readonly unknown[]): LoadedChannels {
  const list = elements.filter(isPlainObject)
  const seen = new Set<number>()
  const keep = list.map((stored) => {
    const id = stored.id
    if (!isChannelId(id) || seen.has(id)) return false
    seen.add(id)
    return true
  })
  // A loop, not Math.max(...seen): a spread of tens of thousands of ids passes the engine's
  // limit on the number of arguments.
  let largest = 0
  for (const id of seen) largest = Math.max(largest, id)
  const defaults = defaultGroups()
  const channels = list.map((stored, at) => {
    const id = keep[at] ? (stored.id as number) : ++largest
    return withFreshState(normalizeChannel({ ...stored, id }, defaults)) as unknown as ChannelRecord
  })
  return { channels, nextId: largest + 1 }
}

// An entry as written: its four fields in order (anything else stored there is written as it is).
function storedEntry(entry: MultiSendEntry): unknown {
  if (!isPlainObject(entry)) return entry
  return { enabled: entry.enabled, text: entry.text, mode: entry.mode, comment: entry.comment }
}

/** The persisted part of one record, keys in their fixed order. */
export function storedChannel(record: ChannelRecord) {
  const stored: Record<string, unknown> = { id: record.id, name: record.name, type: record.type }
  for (const name of GROUP_NAMES) stored[name] = { ...record[name] }
  stored.multiSend = record.multiSend.map(storedEntry)
  return stored
}

/** The text stored under CHANNELS_KEY. */
export function serializeChannels(channels: readonly ChannelRecord[]): string {
  return JSON.stringify(channels.map(storedChannel))
}
