// The update panel's behaviour: checking, downloading, revealing, its notices and the stored
// time of the last check. The component calls this once per opening of the information popover
// and shows its `view`; when the component (or effect scope) ends, the progress listener and
// the notice timer go, and answers that still arrive from the backend change nothing.
import { computed, onScopeDispose, reactive } from 'vue'
import { errorText } from '../lib/errorText'
import { readStored, writeStored } from '../lib/storage'
import {
  APPLY_PLATFORM,
  NOTICE_MS,
  clockText,
  downloadName,
  downloadPage,
  fileNameOf,
  initialView,
  isCheckDue,
  lastCheckKey,
  parseLastCheck,
  progressPercent,
  type NoticeTone,
  type UpdatePanelProps,
} from '../lib/updatePanel'
import { closeWindow, getVersion, invoke, listen, type UnlistenFn } from '../shell/bridge'
import { useI18nStore } from '../stores/i18n'

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value)
const textOr = (value: unknown, fallback: string) => (typeof value === 'string' ? value : fallback)
/** A byte count the backend can bound a download by: a whole number from 0 that a number holds exactly. */
const sizeOrNull = (value: unknown) =>
  Number.isSafeInteger(value) && (value as number) >= 0 ? (value as number) : null

/** One update panel for `props`; nothing runs until start(). */
export function useUpdatePanel(props: UpdatePanelProps) {
  const { t } = useI18nStore()
  const view = reactive(initialView(parseLastCheck(readStored(lastCheckKey(props.product)))))
  let unlisten: UnlistenFn | null = null
  let noticeTimer: number | null = null
  let disposed = false

  /** True when the platform asks for one-click replacement. */
  const canApply = computed(() => view.platform === APPLY_PLATFORM)

  /** The panel's creation: a silent check when the last one is more than a day ago. */
  function start(): Promise<void> {
    return isCheckDue(Date.now(), view.lastCheck) ? check(true) : Promise.resolve()
  }

  /** A check (manual from the buttons, silent from start()). */
  async function check(silent = false): Promise<void> {
    if (view.state === 'checking' || view.state === 'downloading') return
    view.state = 'checking'
    view.errorText = ''
    try {
      let current: string
      try {
        current = await getVersion()
      } catch {
        current = '0.0.0'
      }
      if (disposed) return
      view.currentVersion = current
      const outcome = await invoke('update_check', {
        product: props.product,
        channel: props.channel ?? 'stable',
        current,
      })
      if (disposed) return
      noteCheckTime()
      await takeOutcome(outcome, silent)
    } catch (reason) {
      if (disposed) return
      fail(errorText(reason), silent)
    }
  }

  function noteCheckTime() {
    const now = Date.now()
    writeStored(lastCheckKey(props.product), String(now))
    view.lastCheck = now
    view.checkTimeText = clockText(now)
  }

  async function takeOutcome(outcome: unknown, silent: boolean) {
    const answer = isObject(outcome) ? outcome : {}
    switch (answer.state) {
      case 'available': {
        const manifest = isObject(answer.manifest) ? answer.manifest : {}
        view.newVersion = textOr(manifest.version, '')
        view.note = textOr(manifest.note, '')
        const platform = await invoke('update_platform')
        if (disposed) return
        view.platform = textOr(platform, '')
        const files = isObject(manifest.files) ? manifest.files : {}
        const file = isObject(files[view.platform]) ? (files[view.platform] as Record<string, unknown>) : {}
        view.fileUrl = textOr(file.url, '')
        view.fileDigest = textOr(file.sha256, '')
        view.fileSize = sizeOrNull(file.size)
        view.fileName = fileNameOf(view.fileUrl)
        view.state = 'available'
        notify(t('upd.foundToast', { v: view.newVersion }), 'warn')
        return
      }
      case 'latest':
        view.state = 'latest'
        if (!silent) notify(t('upd.latestToast', { v: view.currentVersion }), 'ok')
        return
      case 'no_release':
        view.state = 'none'
        if (!silent) notify(t('upd.none'), 'ok')
        return
      default:
        fail(textOr(answer.reason, 'invalid'), silent)
    }
  }

  function fail(text: string, silent = false) {
    view.errorText = text
    view.state = silent ? 'idle' : 'failed'
    console.warn('[update]', text)
  }

  /** The download button: fetches and verifies the platform's file. */
  async function download(): Promise<void> {
    if (!view.fileUrl) return
    if (!view.fileDigest) {
      view.errorText = t('upd.noChecksum')
      view.state = 'failed'
      return
    }
    view.state = 'downloading'
    view.percent = 0
    try {
      stopListening()
      const stop = await listen('update:progress', (report) => {
        view.percent = progressPercent(view.percent, Number(report?.downloaded), Number(report?.total))
      })
      if (disposed) {
        stop()
        return
      }
      unlisten = stop
      const path = await invoke('update_download', {
        url: view.fileUrl,
        sha256: view.fileDigest,
        filename: downloadName(view.fileName, props.product, view.newVersion),
        size: view.fileSize,
      })
      if (disposed) return
      view.path = textOr(path, '')
      view.percent = 100
      view.state = 'ready'
    } catch (reason) {
      if (disposed) return
      view.errorText = errorText(reason)
      view.state = 'failed'
    }
  }

  // Runs one of the ready state's actions; its failure is the panel's.
  async function act(run: () => Promise<unknown>): Promise<void> {
    try {
      await run()
    } catch (reason) {
      if (disposed) return
      view.errorText = errorText(reason)
      view.state = 'failed'
    }
  }

  /** Replaces the program with the downloaded file; on success the window closes. */
  const apply = () =>
    act(async () => {
      await invoke('update_apply', { newPath: view.path })
      if (!disposed) await closeWindow()
    })

  /** Opens the release's download page in the browser. */
  const openPage = () => act(() => invoke('update_open', { url: downloadPage(props) }))

  /** Shows the downloaded file in the file manager. */
  const reveal = () => act(() => invoke('update_reveal', { path: view.path }))

  /** Shows a notice in place of the previous one, for NOTICE_MS. */
  function notify(text: string, tone: NoticeTone) {
    if (noticeTimer !== null) window.clearTimeout(noticeTimer)
    view.notice = { text, tone }
    noticeTimer = window.setTimeout(() => {
      noticeTimer = null
      view.notice = null
    }, NOTICE_MS)
  }

  function stopListening() {
    unlisten?.()
    unlisten = null
  }

  onScopeDispose(() => {
    disposed = true
    stopListening()
    if (noticeTimer !== null) window.clearTimeout(noticeTimer)
    noticeTimer = null
  })

  return { view, canApply, start, check, download, apply, openPage, reveal, notify }
}
