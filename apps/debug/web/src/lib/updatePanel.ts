// The update panel's records and rules: what it shows, when a silent check is due, the
// download's file name and percent. The panel's calls live in composables/useUpdatePanel.
import { formatClock } from './bytesFormat'

export type UpdatePanelState =
  'idle' | 'checking' | 'latest' | 'none' | 'available' | 'downloading' | 'ready' | 'failed'
export type NoticeTone = 'ok' | 'warn'

/** A notice of the panel: its text and tone. */
export interface PanelNotice {
  text: string
  tone: NoticeTone
}

/** Everything the panel shows. */
export interface UpdatePanelView {
  state: UpdatePanelState
  currentVersion: string
  newVersion: string
  note: string
  fileUrl: string
  fileDigest: string
  /** The file's size as the manifest gives it; null when it gives none that is usable. */
  fileSize: number | null
  fileName: string
  platform: string
  percent: number
  path: string
  errorText: string
  /** Milliseconds since the epoch of the last completed check; 0 for none, NaN when the stored value is no number. */
  lastCheck: number
  /** HH:MM:SS of a check completed while this panel exists. */
  checkTimeText: string
  notice: PanelNotice | null
}

/** The panel's props. */
export interface UpdatePanelProps {
  product: string
  channel?: string
  siteBase?: string
}

/** A silent check starts when the last one is more than this long ago. */
export const CHECK_INTERVAL_MS = 86_400_000
/** How long a notice stays. */
export const NOTICE_MS = 6000
/** The maker's site, as built into the updater (its default release site). */
export const DEFAULT_SITE_BASE = 'https://updates.nuvex.io'
/** The only platform on which the panel offers to replace the program. */
export const APPLY_PLATFORM = 'win64'

/** The local-storage key of the last check's time. */
export const lastCheckKey = (product: string) => `nuvex-update-${product}-last-check`

/** The stored last-check time: 0 when absent, NaN when it is not decimal milliseconds. */
export function parseLastCheck(stored: string | null): number {
  if (stored === null) return 0
  return /^\d+$/.test(stored) ? Number(stored) : Number.NaN
}

/** True when a silent check is due: strictly more than 24 hours since the last one. */
export const isCheckDue = (now: number, lastCheck: number) => now - lastCheck > CHECK_INTERVAL_MS

/** True when there is a last check to tell of. */
export const hasLastCheck = (lastCheck: number) => Number.isFinite(lastCheck) && lastCheck > 0

/** HH:MM:SS of an instant, in local time. */
export function clockText(ms: number): string {
  return formatClock(ms).slice(0, 8) // HH:MM:SS.mmm without the milliseconds
}

/** The last path segment of a URL, percent-decoded; throws URIError on a bad escape. */
export function fileNameOf(url: string): string {
  if (!url) return ''
  return decodeURIComponent(url.slice(url.lastIndexOf('/') + 1))
}

/** The name sent with a download: the file's name, or product-version when it has none. */
export const downloadName = (fileName: string, product: string, version: string) => fileName || `${product}-${version}`

/**
 * The percent after a progress report: capped at 99, unchanged when the total is unknown.
 * Multiplied before dividing, so 57 of 100 is 57 and not the 56.99… of 57 / 100 * 100.
 */
export function progressPercent(current: number, downloaded: number, total: number): number {
  if (!(total > 0)) return current
  return Math.min(99, Math.floor((downloaded * 100) / total))
}

/** The release's download page. */
export const downloadPage = (props: UpdatePanelProps) =>
  `${props.siteBase ?? DEFAULT_SITE_BASE}/software/${props.product}`

/** The view of a panel just created, with the stored last-check time. */
export function initialView(lastCheck: number): UpdatePanelView {
  return {
    state: 'idle',
    currentVersion: '',
    newVersion: '',
    note: '',
    fileUrl: '',
    fileDigest: '',
    fileSize: null,
    fileName: '',
    platform: '',
    percent: 0,
    path: '',
    errorText: '',
    lastCheck,
    checkTimeText: '',
    notice: null,
  }
}
