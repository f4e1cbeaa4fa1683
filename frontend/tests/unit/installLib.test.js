import { describe, expect, it } from 'vitest'
import { globalProgressStage, offlineStepIndex, progressStepIndex, simpleHeadingStep } from '../../src/lib/stages.js'
import { installationPathFrom, logEntryClass, visibleWindow } from '../../src/lib/installLog.js'
import { createRunReport, secondsSince } from '../../src/lib/usage.js'
import { clampPercentage, progressColours, progressMessageOf, remainingTimeText, stepState } from '../../src/lib/globalProgress.js'
import { activationCommand, firstVersionName, installingIcon, progressScheme, pythonChecksPassed } from '../../src/lib/simpleSetup.js'
import { errorText } from '../../src/lib/errors.js'

describe('stage maps', () => {
  it.each([
    ['checking', 0, 5, 0],
    ['prerequisites', 0, 5, 1],
    ['download', 10, 0, 2],
    ['download', 11, 0, 3],
    ['download', undefined, 0, 2],
    ['extract', 0, 0, 3],
    ['tools', 0, 0, 4],
    ['python', 0, 0, 5],
    ['configure', 0, 0, 6],
    ['download', 0, 6, 2],
    ['complete', 90, 2, 7],
    ['error', 0, 4, 4],
    ['unheard-of', 0, 4, 4],
  ])('progress screen: %s at %s %% from step %i is step %i', (stage, percentage, current, step) => {
    expect(progressStepIndex(stage, percentage, current)).toBe(step)
  })

  it.each([
    ['checking', 3, 0],
    ['extract', 0, 1],
    ['prerequisites', 0, 2],
    ['download', 0, 3],
    ['tools', 0, 4],
    ['python', 0, 5],
    ['configure', 0, 6],
    ['complete', 0, 7],
    ['checking', 6, 0],
    ['error', 5, 5],
    ['hasOwnProperty', 2, 2],
  ])('offline: %s from step %i is step %i', (stage, current, step) => {
    expect(offlineStepIndex(stage, current)).toBe(step)
  })

  it.each([
    ['download', 35, 0, { step: 3, titleKey: 'download' }],
    ['download', 0, 3, null],
    ['tools', 0, 3, { step: 4, titleKey: 'tools' }],
    ['download', 5, 0, { step: 2, titleKey: 'download' }],
    ['checking', 0, 2, null],
    ['configure', 100, 4, { step: 6, titleKey: 'configure' }],
    ['configure', 0, 6, { step: 6, titleKey: 'configure' }],
    ['error', 0, 2, null],
  ])('one-click heading: %s at %i %% from step %i', (stage, percentage, current, heading) => {
    expect(simpleHeadingStep(stage, percentage, current)).toEqual(heading)
  })

  it.each([
    ['checking', { step: 0, status: 'inProgress' }],
    ['configure', { step: 6, status: 'inProgress' }],
    ['complete', { step: 7, status: 'completed' }],
    ['error', { step: null, status: 'failed' }],
    ['paused', null],
    ['toString', null],
  ])('progress panel: %s', (stage, expected) => {
    expect(globalProgressStage(stage)).toEqual(expected)
  })
})

describe('log rules', () => {
  it.each([
    ['error', 'x', 'log-message log-error'],
    ['warning', 'ERR', 'log-message log-warning'],
    ['success', 'x', 'log-message log-success'],
    ['info', 'WARN: low disk', 'log-message highlight'],
    ['debug', 'an ERRor', 'log-message highlight'],
    ['info', 'warn: lower case', 'log-message'],
    [undefined, undefined, 'log-message'],
  ])('a %s line %j is styled %j', (level, text, classes) => {
    expect(logEntryClass(level, text)).toBe(classes)
  })

  it.each([
    ['Location: /opt/v5.4', '/opt/v5.4'],
    ['VESK-TARVIK installed at:    /home/u/.ombrix/v5.4   ', '/home/u/.ombrix/v5.4'],
    ['installed at: /a\nnext line', '/a'],
    ['Installed at: /b (Location: /c)', '/b (Location: /c)'],
    ['Framework installed at: /d, Location: /e', '/d, Location: /e'],
    ['See location: /f, Location: /g', '/f, Location: /g'],
    ['INSTALLED AT: /h', null],
    ['location: /i', null],
    ['Location:', null],
    ['nothing here', null],
    [undefined, null],
  ])('%j names the folder %j', (line, path) => {
    expect(installationPathFrom(line)).toBe(path)
  })

  it.each([
    [0, 300, 1000, { first: 0, last: 17, top: 0, bottom: 983 * 24 }],
    [480, 300, 1000, { first: 18, last: 35, top: 18 * 24, bottom: 965 * 24 }],
    [24, 300, 1000, { first: 0, last: 17, top: 0, bottom: 983 * 24 }],
    [0, 300, 5, { first: 0, last: 5, top: 0, bottom: 0 }],
    [23000, 300, 1000, { first: 956, last: 973, top: 956 * 24, bottom: 27 * 24 }],
    [24000, 250, 1000, { first: 998, last: 1000, top: 998 * 24, bottom: 0 }],
    [0, 250, 0, { first: 0, last: 0, top: 0, bottom: 0 }],
  ])('scrolled %i px in a %i px box over %i rows', (scrollTop, height, total, expected) => {
    expect(visibleWindow(scrollTop, height, total)).toEqual(expected)
  })
})

describe('usage reports', () => {
  it('lets the first final event of a run report, and starts over with the next run', () => {
    const report = createRunReport()
    report.begin()
    expect(report.claim()).toBe(true)
    expect(report.claim()).toBe(false)
    report.begin()
    expect(report.claim()).toBe(true)
  })

  it('counts seconds with fractions', () => {
    expect(secondsSince(1000, 3500)).toBe(2.5)
    expect(secondsSince(null, 3500)).toBe(0)
  })
})

describe('progress block rules', () => {
  it.each([
    [25, 60000, '3m 0s'],
    [50, 90000, '1m 30s'],
    [90, 405000, '45s'],
    [99.5, 1000, '0s'],
    [0, 60000, ''],
    [100, 60000, ''],
    [25, 0, ''],
    [null, 1000, ''],
  ])('at %s %% after %i ms the remaining time is %j', (percentage, elapsed, text) => {
    expect(remainingTimeText(percentage, elapsed)).toBe(text)
  })

  it.each([
    [140, 100],
    [-3, 0],
    [42.5, 42.5],
    [undefined, null],
    ['50', null],
    [Number.NaN, null],
  ])('percentage %s is held as %s', (value, held) => {
    expect(clampPercentage(value)).toBe(held)
  })

  it.each([
    [{ message: 'Cloning', detail: 'objects 3/9', stage: 'download' }, 'Cloning - objects 3/9'],
    [{ message: 'Cloning', detail: '', stage: 'download' }, 'Cloning'],
    [{ message: '', stage: 'extract' }, 'stage:extract'],
    [{ message: null, stage: null }, 'before'],
    [{}, 'before'],
  ])('an event %j shows %j', (payload, shown) => {
    expect(progressMessageOf(payload, 'before', (stage) => `stage:${stage}`)).toBe(shown)
  })

  it.each([
    ['primary', { bar: '#E8362D', rail: '#f0f0f0' }],
    ['success', { bar: '#52c41a', rail: '#f0f0f0' }],
    ['warning', { bar: '#faad14', rail: '#f0f0f0' }],
    ['error', { bar: '#ff4d4f', rail: '#ffccc7' }],
    ['info', { bar: '#1290d8', rail: '#f0f0f0' }],
    ['neon', { bar: '#E8362D', rail: '#f0f0f0' }],
    ['toString', { bar: '#E8362D', rail: '#f0f0f0' }],
  ])('scheme %s is coloured %j', (scheme, colours) => {
    expect(progressColours(scheme)).toEqual(colours)
  })

  it('marks the steps before, at and after the current one', () => {
    expect([0, 1, 2].map((i) => stepState(i, 1))).toEqual(['finish', 'process', 'wait'])
  })
})

describe('one-click setup rules', () => {
  it.each([
    [[{ passed: true }, { passed: true }], true],
    [[{ passed: true }, { passed: false }], false],
    [[{ passed: 'true' }], false],
    [[], false],
    [null, false],
    [{ passed: true }, false],
  ])('Python answer %j passes: %s', (answer, passes) => {
    expect(pythonChecksPassed(answer)).toBe(passes)
  })

  it.each([
    [0, 'download'],
    [29, 'download'],
    [30, 'tool'],
    [69, 'tool'],
    [70, 'loading'],
    [99, 'loading'],
    [100, 'done'],
  ])('at %i %% the icon is %s', (percentage, icon) => {
    expect(installingIcon(percentage)).toBe(icon)
  })

  it.each([
    ['error', 100, 'error'],
    ['installing', 100, 'success'],
    ['installing', 99, 'primary'],
    ['complete', 100, 'success'],
  ])('state %s at %i %% has the scheme %s', (state, percentage, scheme) => {
    expect(progressScheme(state, percentage)).toBe(scheme)
  })

  it.each([
    [[{ name: 'v5.4' }, { name: 'master' }], 'v5.4'],
    [[], null],
    [[{ name: '' }], null],
    [[{ label: 'v5.4' }], null],
    [[null], null],
    [null, null],
    [{ name: 'v5.4' }, null],
  ])('the versions answer %j offers %j', (answer, name) => {
    expect(firstVersionName(answer)).toBe(name)
  })

  it('activates a version with its own script', () => {
    expect(activationCommand('v5.4')).toBe('source ~/.ombrix/tools/activate_tarvik_v5.4.sh')
  })

  it.each([
    ['Lock error', 'Lock error'],
    [new Error('bridge gone'), 'bridge gone'],
    [{ message: 'from host' }, 'from host'],
    [42, '42'],
  ])('the rejection %j reads %j', (error, text) => {
    expect(errorText(error)).toBe(text)
  })
})
