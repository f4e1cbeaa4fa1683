import { afterEach, describe, expect, it, vi } from 'vitest'
import { appVersion, invoke, joinPath, listen, openDialog, openUrl, saveDialog, shellOpen } from '../../src/bridge/index.js'
import { installRuxMock } from '../../src/bridge/mock.js'

afterEach(() => {
  delete globalThis.__RUX_IPC__
  vi.restoreAllMocks()
})

describe('bridge', () => {
  it('looks the host up at call time', async () => {
    await expect(invoke('get_settings')).rejects.toThrow('The window bridge is not available')
    installRuxMock({ get_settings: { installation_path: '/opt/tarvik' } })
    await expect(invoke('get_settings')).resolves.toEqual({ installation_path: '/opt/tarvik' })
  })

  it('sends an empty object to a command without arguments and passes a rejection on unchanged', async () => {
    const mock = installRuxMock({ rename_installation: { reject: 'invalid args `newName` for command `rename_installation`' } })
    await expect(invoke('rename_installation', { id: 'a' })).rejects.toBe('invalid args `newName` for command `rename_installation`')
    await expect(invoke('check_prerequisites')).rejects.toBe('Command check_prerequisites not found')
    await invoke('check_prerequisites', null).catch(() => {})
    expect(mock.calls.map((c) => c.args)).toEqual([{ id: 'a' }, {}, {}])
  })

  it.each([
    [() => appVersion(), 'plugin:app|version', {}],
    [() => openUrl('https://example.org/docs'), 'plugin:opener|open_url', { url: 'https://example.org/docs' }],
    [() => shellOpen('https://example.org/dl'), 'plugin:shell|open', { path: 'https://example.org/dl' }],
    [
      () => openDialog({ multiple: true, directory: false, filters: [{ name: 'Archives', extensions: ['zst'] }] }),
      'plugin:dialog|open',
      { options: { multiple: true, directory: false, filters: [{ name: 'Archives', extensions: ['zst'] }] } },
    ],
    [
      () => saveDialog({ title: 'Save', defaultPath: 'rux_config.toml', filters: [] }),
      'plugin:dialog|save',
      { options: { title: 'Save', defaultPath: 'rux_config.toml', filters: [] } },
    ],
    [() => joinPath(['/home/u', '.ombrix']), 'plugin:path|join', { paths: ['/home/u', '.ombrix'] }],
  ])('facility %#', async (call, command, args) => {
    const mock = installRuxMock({ [command]: null })
    await call()
    expect(mock.calls).toEqual([{ command, args, at: expect.any(Number) }])
  })

  it('listens for an event from any source until stopped', async () => {
    const mock = installRuxMock()
    const received = []
    const stop = await listen('log-message', (record) => received.push(record.payload))
    const [registration] = mock.callsOf('plugin:event|listen')
    expect(registration.args).toEqual({ event: 'log-message', target: { kind: 'Any' }, handler: expect.any(Number) })

    expect(mock.emit('log-message', { level: 'info', message: 'Cloning' })).toBe(1)
    expect(mock.emit('installation-progress', { stage: 'download' })).toBe(0)
    expect(received).toEqual([{ level: 'info', message: 'Cloning' }])

    await stop()
    await stop()
    expect(mock.callsOf('plugin:event|unlisten').map((c) => c.args)).toEqual([{ event: 'log-message', eventId: 1 }])
    expect(mock.emit('log-message', { level: 'info', message: 'late' })).toBe(0)
    expect(received).toHaveLength(1)
  })

  it('forgets the handler when the host refuses the registration', async () => {
    const mock = installRuxMock()
    mock.invoke = (command) => (command === 'plugin:event|listen' ? Promise.reject('Command plugin:event|listen not allowed by ACL') : Promise.resolve(null))
    const unregister = vi.spyOn(mock, 'unregisterCallback')
    await expect(listen('log-message', () => {})).rejects.toBe('Command plugin:event|listen not allowed by ACL')
    expect(unregister).toHaveBeenCalledTimes(1)
  })
})
