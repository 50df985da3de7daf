// The update panel's behaviour, without any framework: checking, downloading, revealing, its
// notices and the stored time of the last check. The component holds one of these per opening
// of the information popover and shows its `view`.
import { errorText } from '../shell/bridge'
import type { CommandName, EventName } from '../shell/commands'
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

/** What the panel calls: the shell, the clock, timers, storage and the console. */
export interface UpdatePanelDeps {
  invoke(cmd: CommandName, args?: Record<string, unknown>): Promise<unknown>
  listen(event: EventName, handler: (payload: unknown) => void): Promise<() => void>
  appVersion(): Promise<string>
  closeWindow(): Promise<void>
  now(): number
  setTimer(fn: () => void, ms: number): unknown
  clearTimer(handle: unknown): void
  readStored(key: string): string | null
  writeStored(key: string, value: string): void
  warn(...args: unknown[]): void
  /** The text of a key of the text table with its placeholders filled. */
  t(key: string, params?: Record<string, string | number>): string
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

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value)
const textOr = (value: unknown, fallback: string) => (typeof value === 'string' ? value : fallback)
/** A byte count the backend can bound a download by: a whole number from 0 that a number holds exactly. */
const sizeOrNull = (value: unknown) =>
  Number.isSafeInteger(value) && (value as number) >= 0 ? (value as number) : null

/**
 * One update panel. `view` may be a reactive object of the caller's (it is only written to
 * through its fields). Nothing runs until start(); after dispose() answers that still arrive
 * from the backend change nothing.
 */
export class UpdatePanel {
  private unlisten: (() => void) | null = null
  private noticeTimer: unknown = null
  private disposed = false

  constructor(
    readonly view: UpdatePanelView,
    private readonly props: UpdatePanelProps,
    private readonly deps: UpdatePanelDeps,
  ) {}

  /** Creates the view for `product` from local storage. */
  static viewFor(product: string, deps: Pick<UpdatePanelDeps, 'readStored'>): UpdatePanelView {
    return initialView(parseLastCheck(deps.readStored(lastCheckKey(product))))
  }

  /** The panel's creation: a silent check when the last one is more than a day ago. */
  start(): Promise<void> {
    if (isCheckDue(this.deps.now(), this.view.lastCheck)) return this.check(true)
    return Promise.resolve()
  }

  /** A check (manual from the buttons, silent from start()). */
  async check(silent = false): Promise<void> {
    const view = this.view
    if (view.state === 'checking' || view.state === 'downloading') return
    view.state = 'checking'
    view.errorText = ''
    try {
      let current: string
      try {
        current = await this.deps.appVersion()
      } catch {
        current = '0.0.0'
      }
      if (this.disposed) return
      view.currentVersion = current
      const outcome = await this.deps.invoke('update_check', {
        product: this.props.product,
        channel: this.props.channel ?? 'stable',
        current,
      })
      if (this.disposed) return
      this.noteCheckTime()
      await this.takeOutcome(outcome, silent)
    } catch (reason) {
      if (this.disposed) return
      this.fail(errorText(reason), silent)
    }
  }

  private noteCheckTime() {
    const now = this.deps.now()
    this.deps.writeStored(lastCheckKey(this.props.product), String(now))
    this.view.lastCheck = now
    this.view.checkTimeText = clockText(now)
  }

  private async takeOutcome(outcome: unknown, silent: boolean) {
    const view = this.view
    const answer = isObject(outcome) ? outcome : {}
    switch (answer.state) {
      case 'available': {
        const manifest = isObject(answer.manifest) ? answer.manifest : {}
        view.newVersion = textOr(manifest.version, '')
        view.note = textOr(manifest.note, '')
        const platform = await this.deps.invoke('update_platform')
        if (this.disposed) return
        view.platform = textOr(platform, '')
        const files = isObject(manifest.files) ? manifest.files : {}
        const file = isObject(files[view.platform]) ? (files[view.platform] as Record<string, unknown>) : {}
        view.fileUrl = textOr(file.url, '')
        view.fileDigest = textOr(file.sha256, '')
        view.fileSize = sizeOrNull(file.size)
        view.fileName = fileNameOf(view.fileUrl)
        view.state = 'available'
        this.notify(this.deps.t('upd.foundToast', { v: view.newVersion }), 'warn')
        return
      }
      case 'latest':
        view.state = 'latest'
        if (!silent) this.notify(this.deps.t('upd.latestToast', { v: view.currentVersion }), 'ok')
        return
      case 'no_release':
        view.state = 'none'
        if (!silent) this.notify(this.deps.t('upd.none'), 'ok')
        return
      default:
        this.fail(textOr(answer.reason, 'invalid'), silent)
    }
  }

  private fail(text: string, silent = false) {
    this.view.errorText = text
    this.view.state = silent ? 'idle' : 'failed'
    this.deps.warn('[update]', text)
  }

  /** The download button: fetches and verifies the platform's file. */
  async download(): Promise<void> {
    const view = this.view
    if (!view.fileUrl) return
    if (!view.fileDigest) {
      view.errorText = this.deps.t('upd.noChecksum')
      view.state = 'failed'
      return
    }
    view.state = 'downloading'
    view.percent = 0
    try {
      this.stopListening()
      const unlisten = await this.deps.listen('update:progress', (payload) => {
        const report = isObject(payload) ? payload : {}
        view.percent = progressPercent(view.percent, Number(report.downloaded), Number(report.total))
      })
      if (this.disposed) {
        unlisten()
        return
      }
      this.unlisten = unlisten
      const path = await this.deps.invoke('update_download', {
        url: view.fileUrl,
        sha256: view.fileDigest,
        filename: downloadName(view.fileName, this.props.product, view.newVersion),
        size: view.fileSize,
      })
      if (this.disposed) return
      view.path = textOr(path, '')
      view.percent = 100
      view.state = 'ready'
    } catch (reason) {
      if (this.disposed) return
      view.errorText = errorText(reason)
      view.state = 'failed'
    }
  }

  /** True when the platform asks for one-click replacement. */
  get canApply(): boolean {
    return this.view.platform === APPLY_PLATFORM
  }

  /** Replaces the program with the downloaded file; on success the window closes. */
  async apply(): Promise<void> {
    try {
      await this.deps.invoke('update_apply', { newPath: this.view.path })
      if (this.disposed) return
      await this.deps.closeWindow()
    } catch (reason) {
      this.failAction(reason)
    }
  }

  /** Opens the release's download page in the browser. */
  async openPage(): Promise<void> {
    try {
      await this.deps.invoke('update_open', { url: downloadPage(this.props) })
    } catch (reason) {
      this.failAction(reason)
    }
  }

  /** Shows the downloaded file in the file manager. */
  async reveal(): Promise<void> {
    try {
      await this.deps.invoke('update_reveal', { path: this.view.path })
    } catch (reason) {
      this.failAction(reason)
    }
  }

  private failAction(reason: unknown) {
    if (this.disposed) return
    this.view.errorText = errorText(reason)
    this.view.state = 'failed'
  }

  /** Shows a notice in place of the previous one, for NOTICE_MS. */
  notify(text: string, tone: NoticeTone) {
    if (this.noticeTimer !== null) this.deps.clearTimer(this.noticeTimer)
    this.view.notice = { text, tone }
    this.noticeTimer = this.deps.setTimer(() => {
      this.noticeTimer = null
      this.view.notice = null
    }, NOTICE_MS)
  }

  private stopListening() {
    this.unlisten?.()
    this.unlisten = null
  }

  /** The panel's end: the progress listener and the notice timer go; late answers are ignored. */
  dispose() {
    this.disposed = true
    this.stopListening()
    if (this.noticeTimer !== null) this.deps.clearTimer(this.noticeTimer)
    this.noticeTimer = null
  }
}
