// What the push endpoint's end-to-end tests share: loading the backend's push library from the
// build tree, running velto-vavo and reading its timeline as it comes.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { createInterface } from 'node:readline';
import path from 'node:path';

// Exit status ctest takes as "skipped".
export const SKIPPED = 77;

// @parse/node-apn from the folder scripts/install-deps installs it into; null (with a message)
// when it is not there.
export function loadNodeApn() {
  const modules = process.env.VELTO_NODE_MODULES;
  if (!modules) {
    console.log('skipped: VELTO_NODE_MODULES is not set');
    return null;
  }
  try {
    return createRequire(path.join(modules, 'index.js'))('@parse/node-apn');
  } catch (error) {
    console.log(`skipped: @parse/node-apn is not installed in ${modules} (run scripts/install-deps): ${error.message}`);
    return null;
  }
}

// velto-vavo with `args`; `lines` yields its timeline line by line, `exited` its status.
// With `{ stdin: 'pipe' }`, `child.stdin` takes what is typed at the interactive prompt.
export function runTool(args, { stdin = 'ignore' } = {}) {
  const binary = process.env.VELTO_VAVO;
  if (!binary) {
    throw new Error('VELTO_VAVO names no binary');
  }
  const child = spawn(binary, args, { stdio: [stdin, 'pipe', 'pipe'] });
  const seen = [];
  const waiters = [];
  let stderr = '';
  child.stderr.on('data', chunk => { stderr += chunk; });
  createInterface({ input: child.stdout }).on('line', line => {
    seen.push(line);
    if (process.env.VELTO_VERBOSE) {
      console.log(line);
    }
    for (const waiter of [...waiters]) {
      if (waiter.pattern.test(line)) {
        waiters.splice(waiters.indexOf(waiter), 1);
        waiter.resolve(line.match(waiter.pattern));
      }
    }
  });
  const exited = new Promise(resolve => child.on('close', status => resolve(status)));
  return {
    child,
    seen,
    stderr: () => stderr,
    exited,
    // The first line, already seen or to come, that matches `pattern`; fails after `ms`.
    waitFor(pattern, ms = 30000) {
      const found = seen.find(line => pattern.test(line));
      if (found) {
        return Promise.resolve(found.match(pattern));
      }
      return new Promise((resolve, reject) => {
        const waiter = { pattern, resolve };
        waiters.push(waiter);
        const timer = setTimeout(() => {
          waiters.splice(waiters.indexOf(waiter), 1);
          reject(new Error(`no line matched ${pattern} within ${ms} ms; stderr: ${stderr}`));
        }, ms);
        exited.then(() => setTimeout(() => {
          if (waiters.includes(waiter)) {
            clearTimeout(timer);
            waiters.splice(waiters.indexOf(waiter), 1);
            reject(new Error(`velto-vavo ended before a line matched ${pattern}; stderr: ${stderr}`));
          }
        }, 100));
        exited.then(() => {}, () => {});
        timer.unref?.();
      });
    },
  };
}
