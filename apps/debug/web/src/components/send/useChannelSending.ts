// What the send pane and the send entries panel both ask of the selected channel: whether it is
// open now, whether a loop or sequence runs on it, and how such a run is stopped.
import { computed } from 'vue'
import type { ChannelRecord } from '../../lib/channelRecord'
import { invoke } from '../../shell/bridge'
import { useChannelsStore } from '../../stores/channels'
import { useI18nStore } from '../../stores/i18n'

export function useChannelSending(channel: () => ChannelRecord | null) {
  const channels = useChannelsStore()
  const { t } = useI18nStore()

  const channelId = computed(() => channel()?.id ?? null)
  const open = computed(() => channel()?.status === 'open')
  const looping = computed(() =>
    channelId.value === null ? false : channels.loopingByChannel[channelId.value] === true,
  )
  const isOpenNow = (id: number) => channels.getById(id)?.status === 'open'

  // Fails like a backend error, so the caller shows it in the notice.
  function requireOpen(id: number) {
    if (!isOpenNow(id)) throw new Error(t('tx.notOpen'))
  }

  // Stops a running loop or sequence of the channel, whichever panel started it; false when none ran.
  async function stopRunningLoop(id: number): Promise<boolean> {
    if (!channels.loopingByChannel[id]) return false
    await invoke('stop_loop_send', { channelId: id })
    channels.setLooping(id, false)
    return true
  }

  return { channelId, open, looping, isOpenNow, requireOpen, stopRunningLoop }
}
