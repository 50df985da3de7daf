// Fails the test during which Vue warned (a required prop missing, a bad prop type, an unknown
// component...): such a warning is a fault of the page or of the test's mounting, never noise.
// A mounted app's warnings come to its warn handler; Vue writes the others (reactivity outside any
// app, say) to console.warn with the "[Vue warn]" prefix.
import { config } from '@vue/test-utils'
import { afterEach } from 'vitest'

const warnings: string[] = []

config.global.config.warnHandler = (message, _instance, trace) => {
  warnings.push(`${message}${trace ? `\n${trace}` : ''}`)
}

const consoleWarn = console.warn.bind(console)
console.warn = (...args: unknown[]) => {
  if (typeof args[0] === 'string' && args[0].startsWith('[Vue warn]')) warnings.push(args.map(String).join(' '))
  consoleWarn(...args)
}

afterEach(() => {
  const seen = warnings.splice(0)
  if (seen.length > 0) throw new Error(`Vue warned during this test:\n${seen.join('\n')}`)
})
