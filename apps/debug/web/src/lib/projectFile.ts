// The project file: the whole channel list as one JSON document, written and read back.
import { isChannelId, isPlainObject, type ChannelRecord } from './channelRecord'
import { storedChannel } from './channelStorage'

/** The `name` every project file carries. */
export const PROJECT_NAME = 'Nuvex Debug Project'
/** The file name the save dialog suggests. */
export const PROJECT_DEFAULT_NAME = 'nuvex-debug-project.json'
/** The one filter of the open and save dialogs. */
export const PROJECT_FILTERS = [{ name: 'Nuvex Debug Project', extensions: ['json'] }]
/** The failure of a file that is not a project, or holds a channel that cannot be loaded. */
export const INVALID_PROJECT = 'invalid project file'

/** A project as read from its file. */
export interface ProjectFile {
  format_version: 1
  name: string
  channels: unknown[]
}

/** The text of a project file: the persisted part of every channel, two-space indents, a final line break. */
export function projectText(channels: readonly ChannelRecord[]): string {
  const project = { format_version: 1, name: PROJECT_NAME, channels: channels.map(storedChannel) }
  return JSON.stringify(project, null, 2) + '\n'
}

/** True for a parsed value that is a project: `format_version` the number 1 and `channels` a list. */
export function isProjectFile(value: unknown): value is ProjectFile {
  if (value === null || typeof value !== 'object') return false
  const candidate = value as Record<string, unknown>
  return candidate.format_version === 1 && Array.isArray(candidate.channels)
}

/**
 * True when every channel of a project can be loaded as it stands: an object whose `id` is a
 * positive integer that no other channel of the file has. Checked before anything is closed,
 * so a bad file leaves the channels as they were.
 */
export function hasLoadableChannels(channels: readonly unknown[]): boolean {
  const seen = new Set<number>()
  for (const channel of channels) {
    if (!isPlainObject(channel) || !isChannelId(channel.id) || seen.has(channel.id)) return false
    seen.add(channel.id)
  }
  return true
}

/**
 * Reads a project file's text. Throws the JSON parser's message for text that is not JSON, and
 * INVALID_PROJECT for anything that is not a project with loadable channels.
 */
export function parseProject(text: string): ProjectFile {
  let parsed: unknown
  try {
    parsed = JSON.parse(text)
  } catch (reason) {
    throw new Error(reason instanceof Error ? reason.message : String(reason))
  }
  if (!isProjectFile(parsed) || !hasLoadableChannels(parsed.channels)) throw new Error(INVALID_PROJECT)
  return parsed
}
