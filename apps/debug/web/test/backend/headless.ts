// The headless host as a child process: one JSON request per line in, answers and events out.
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'

export interface HostLine {
  id?: number | null
  ok?: unknown
  err?: string
  event?: string
  payload?: Record<string, unknown>
}

export interface Host {
  /** Sends one command and waits for its answer. */
  call(cmd: string, args: Record<string, unknown>): Promise<HostLine>
  /** Every event line seen so far. */
  events: HostLine[]
  /** Ends the input; resolves with the exit code. */
  end(): Promise<number | null>
}

export function startHost(): Host {
  const binary = process.env.NUVEX_DEBUG_HEADLESS
  if (!binary) throw new Error('NUVEX_DEBUG_HEADLESS must name the nuvex-debug-headless program')
  const child = spawn(binary, [], { stdio: ['pipe', 'pipe', 'inherit'] })
  const waiting = new Map<number, (line: HostLine) => void>()
  const events: HostLine[] = []
  let nextId = 1
  createInterface({ input: child.stdout }).on('line', (text) => {
    const line = JSON.parse(text) as HostLine
    if (line.event) events.push(line)
    else if (typeof line.id === 'number') waiting.get(line.id)?.(line)
  })
  const exited = new Promise<number | null>((resolve) => child.on('exit', resolve))
  return {
    events,
    call(cmd, args) {
      const id = nextId++
      const answered = new Promise<HostLine>((resolve) => waiting.set(id, resolve))
      child.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`)
      return answered
    },
    end() {
      child.stdin.end()
      return exited
    },
  }
}
