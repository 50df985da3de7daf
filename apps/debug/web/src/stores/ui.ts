// What the window shows right now: the selected channel and the error notice.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { errorText } from '../lib/errorText'

/** How long an error notice stays, in milliseconds. */
export const ERROR_NOTICE_MS = 8000

export const useUiStore = defineStore('ui', () => {
  const selectedChannelId = ref<number | null>(null)
  const toastError = ref<string | null>(null)
  let clearTimer: ReturnType<typeof setTimeout> | undefined

  function selectChannel(id: number | null) {
    selectedChannelId.value = id
  }

  function cancelClear() {
    if (clearTimer !== undefined) clearTimeout(clearTimer)
    clearTimer = undefined
  }

  /** Shows one error at a time; a newer one replaces the older and restarts the clock. */
  function setError(error: unknown) {
    toastError.value = errorText(error)
    cancelClear()
    clearTimer = setTimeout(() => {
      clearTimer = undefined
      toastError.value = null
    }, ERROR_NOTICE_MS)
  }

  function clearError() {
    cancelClear()
    toastError.value = null
  }

  return { selectedChannelId, toastError, selectChannel, setError, clearError }
})
