// The file-send progress row: bar width and text.
import type { TextKey } from '../i18n/texts'

/** debug:progress payload. */
export interface FileProgress {
  channelId: number
  sentBytes: number
  totalBytes: number
  status: 'running' | 'done' | 'cancelled' | 'error'
  message?: string
}

/** Sent over total as a whole percent, nearest, at most 100; 0 when the total is 0. */
export function progressPercent(sentBytes: number, totalBytes: number): number {
  if (totalBytes <= 0) return 0
  return Math.min(100, Math.round((sentBytes / totalBytes) * 100))
}

/** The text key of a status. */
export function progressStatusKey(status: FileProgress['status']): TextKey {
  return `file.${status}`
}

/** "{sent}/{total} B · {status text}". */
export function progressText(progress: FileProgress, statusText: string): string {
  return `${progress.sentBytes}/${progress.totalBytes} B · ${statusText}`
}
