// The project store through a fake shell: dialogs, the exact file written, and loading in order.
import { beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { CHANNELS_KEY } from '../../src/lib/channelStorage'
import { defaultGroups } from '../../src/lib/channelRecord'
import { projectText } from '../../src/lib/projectFile'
import { useChannelsStore } from '../../src/stores/channels'
import { useProjectStore } from '../../src/stores/project'
import { installFakeBridge, removeFakeBridge } from './fake-bridge'

beforeEach(() => {
  localStorage.clear()
  removeFakeBridge()
  setActivePinia(createPinia())
})

const FILTERS = [{ name: 'Nuvex Debug Project', extensions: ['json'] }]

// A shell whose dialogs answer `path`, whose files are `files`, and that records every call.
function shell(path: unknown, files: Record<string, string> = {}) {
  const log: unknown[][] = []
  const fake = installFakeBridge({
    service: async (name, args) => {
      log.push([name, args])
      return path
    },
    invoke: async (cmd, args) => {
      const a = args as Record<string, unknown>
      log.push([cmd, a])
      if (cmd === 'write_text_file') files[a.path as string] = a.content as string
      if (cmd === 'read_text_file') {
        if (!((a.path as string) in files)) throw `failed to read ${a.path}: No such file or directory (os error 2)`
        return files[a.path as string]
      }
      return null
    },
  })
  return { fake, log, files }
}

const project = (channels: unknown) => JSON.stringify({ format_version: 1, name: 'Bench rig', channels })

// Two channels, one open: what the page holds before a project is opened.
function twoChannels() {
  const channels = useChannelsStore()
  const a = channels.create({ name: 'A', type: 'tcp-server' })
  channels.create({ name: 'B', type: 'udp' })
  channels.applyState({ channelId: a.id, state: 'open' })
  a.stats.rxBytes = 7
  return channels
}

const snapshot = () => {
  const channels = useChannelsStore()
  return JSON.stringify([channels.channels, channels.nextId, localStorage.getItem(CHANNELS_KEY)])
}

describe('saveProject', () => {
  it('offers the save dialog and writes the exact project text', async () => {
    const { log, files } = shell('/work/p.json')
    const channels = twoChannels()
    expect(await useProjectStore().saveProject()).toBe(true)
    expect(log[0]).toEqual(['dialog.save', { defaultPath: 'nuvex-debug-project.json', filters: FILTERS }])
    expect(files['/work/p.json']).toBe(projectText(channels.channels))
    expect(log.filter(([name]) => name !== 'dialog.save').map(([name]) => name)).toEqual(['write_text_file'])
  })

  it('a cancelled dialog answers false and writes nothing', async () => {
    const { log } = shell(null)
    twoChannels()
    expect(await useProjectStore().saveProject()).toBe(false)
    expect(log.map(([name]) => name)).toEqual(['dialog.save'])
  })

  it('a failed write fails with the backend text', async () => {
    installFakeBridge({
      service: async () => '/nope/p.json',
      invoke: async () => Promise.reject('failed to write /nope/p.json: x'),
    })
    twoChannels()
    await expect(useProjectStore().saveProject()).rejects.toBe('failed to write /nope/p.json: x')
  })
})

describe('openProject', () => {
  it('closes the open channels in order, each awaited, then loads the file’s channels closed', async () => {
    const order: string[] = []
    let closing = 0
    installFakeBridge({
      service: async () => '/p.json',
      invoke: async (cmd, args) => {
        const a = args as Record<string, unknown>
        if (cmd === 'read_text_file')
          return project([
            { id: 2, name: 'two', type: 'udp' },
            { id: 9, name: 'nine', type: 'serial', tcpServer: undefined },
          ])
        if (cmd === 'close_channel') {
          if (closing !== 0) order.push('overlap')
          closing += 1
          await new Promise((resolve) => setTimeout(resolve, 5))
          order.push(`close ${a.channelId}`)
          closing -= 1
        }
        return null
      },
    })
    const channels = useChannelsStore()
    for (const name of ['A', 'B', 'C']) channels.create({ name, type: 'tcp-client' })
    channels.applyState({ channelId: 1, state: 'open' })
    channels.applyState({ channelId: 3, state: 'connecting' })
    expect(await useProjectStore().openProject()).toBe('Bench rig')
    expect(order).toEqual(['close 1', 'close 3'])
    expect(channels.channels.map((c) => [c.id, c.name, c.status, c.stats.rxBytes])).toEqual([
      [2, 'two', 'closed', 0],
      [9, 'nine', 'closed', 0],
    ])
    expect(channels.nextId).toBe(10)
    expect(channels.create().id).toBe(10)
    expect(JSON.parse(localStorage.getItem(CHANNELS_KEY) ?? '[]').map((c: { id: number }) => c.id)).toEqual([2, 9, 10])
  })

  it('a channel without tcpServer (or multiSend) loads with the defaults', async () => {
    shell('/p.json', { '/p.json': project([{ id: 4, name: 'x', type: 'tcp-server', tcpClient: { port: 7 } }]) })
    const channels = useChannelsStore()
    await useProjectStore().openProject()
    const [loaded] = channels.channels
    expect(loaded.tcpServer).toEqual(defaultGroups().tcpServer)
    expect([loaded.tcpClient.port, loaded.tcpClient.host, loaded.multiSend]).toEqual([7, '127.0.0.1', []])
  })

  it('offers the open dialog with the project filter; a cancel or no single path answers nothing', async () => {
    for (const answer of [null, '', ['/a.json', '/b.json']]) {
      const { log } = shell(answer)
      const before = (twoChannels(), snapshot())
      expect(await useProjectStore().openProject(), JSON.stringify(answer)).toBeUndefined()
      expect(log, JSON.stringify(answer)).toEqual([['dialog.open', { filters: FILTERS }]])
      expect(snapshot()).toBe(before)
      setActivePinia(createPinia())
      localStorage.clear()
    }
  })

  // Every failure before loading leaves the channels, their states and the stored list as they
  // were, and closes nothing; the bad elements are refused before any channel is closed.
  it('failures leave the channels untouched', async () => {
    const cases: [string, string | undefined, string | RegExp][] = [
      ['a read failure', undefined, 'failed to read /p.json: No such file or directory (os error 2)'],
      ['text that is not JSON', '{"format_version": 1,', /JSON/],
      ['format_version 2', JSON.stringify({ format_version: 2, channels: [] }), 'invalid project file'],
      ['format_version "1"', JSON.stringify({ format_version: '1', channels: [] }), 'invalid project file'],
      ['channels an object', JSON.stringify({ format_version: 1, channels: { id: 1 } }), 'invalid project file'],
      ['a top-level array', '[]', 'invalid project file'],
      ['null', 'null', 'invalid project file'],
      ['an element that is no object', project([{ id: 1 }, 'two']), 'invalid project file'],
      ['an element without id', project([{ name: 'x' }]), 'invalid project file'],
      ['an id that is no integer', project([{ id: 1.5 }]), 'invalid project file'],
      ['an id that is text', project([{ id: '1' }]), 'invalid project file'],
      ['an id of 0', project([{ id: 0 }]), 'invalid project file'],
      ['a negative id', project([{ id: -2 }]), 'invalid project file'],
      ['a repeated id', project([{ id: 3 }, { id: 3 }]), 'invalid project file'],
    ]
    for (const [name, text, failure] of cases) {
      setActivePinia(createPinia())
      localStorage.clear()
      const { log } = shell('/p.json', text === undefined ? {} : { '/p.json': text })
      twoChannels()
      const before = snapshot()
      const outcome = useProjectStore().openProject()
      if (typeof failure === 'string')
        await expect(outcome, name).rejects.toSatisfy(
          (e: unknown) => String(e instanceof Error ? e.message : e) === failure,
        )
      else await expect(outcome, name).rejects.toThrow(failure)
      expect(snapshot(), name).toBe(before)
      expect(
        log.map(([cmd]) => cmd),
        name,
      ).toEqual(['dialog.open', 'read_text_file'])
    }
  })
})
