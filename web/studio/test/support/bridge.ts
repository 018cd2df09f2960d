// The test bridge, signed in unless asked otherwise: the program's core serving
// the studio scheme over loopback HTTP, in front of a development service with
// the studio of the fixture on the compiled-in port. Its standard input takes
// "close" and "open" to stop the service from listening and to let it listen
// again, and "sign in" to store the account a signed-out bridge lacks.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { resolve } from 'node:path';

export type RunningBridge = {
  origin: string; // "http://127.0.0.1:<port>"
  service: string; // the development service's base address
  closeService(): Promise<void>;
  openService(): Promise<void>;
  // Waits until the program's sync loop has ended a pass and none runs.
  synced(): Promise<void>;
  // The service gives this answer to every such request (query ignored) until `clearAnswers`.
  answer(method: string, path: string, status: number, body: unknown): Promise<void>;
  clearAnswers(): Promise<void>;
  // The next folder chooser the program opens picks this folder.
  chooseFolder(path: string): Promise<void>;
  // Stores the account and its credential, as a finished browser sign-in does.
  signIn(): Promise<void>;
  // Sets the account's last error to this failure word (null clears it).
  accountError(word: string | null): Promise<void>;
  // The addresses the program opened in the browser so far, oldest first.
  opened(): Promise<string[]>;
  output(): string;
  stop(): Promise<void>;
};

const built = (variable: string, name: string) => {
  const path = process.env[variable] ?? resolve(__dirname, '../../../../build', name);
  if (!existsSync(path)) throw new Error(`no ${name} at ${path}: build it or set ${variable}`);
  return path;
};

export const bridgeProgram = () => built('QS_TEST_BRIDGE', 'quillaron-test-bridge');
export const studioFixture = () =>
  process.env.QS_STUDIO_FIXTURE ?? resolve(__dirname, '../../../../devservice/fixtures/studio.json');
// The request guard the main window gets, which browser pages get the same way.
export const requestGuard = () => resolve(__dirname, '../../../../ui/request-guard.js');

export function startBridge(options: { signedOut?: boolean } = {}): Promise<RunningBridge> {
  const args = ['--port', '0', '--fixture', studioFixture(), ...(options.signedOut ? ['--signed-out'] : [])];
  const child = spawn(bridgeProgram(), args, { stdio: ['pipe', 'pipe', 'pipe'] });
  let all = '';
  let buffered = '';
  const lines: string[] = [];
  const waiters: { wanted: (line: string) => boolean; resolve: (line: string) => void }[] = [];
  const take = (chunk: string) => {
    all += chunk;
    buffered += chunk;
    let end: number;
    while ((end = buffered.indexOf('\n')) >= 0) {
      const line = buffered.slice(0, end);
      buffered = buffered.slice(end + 1);
      const waiter = waiters.findIndex((w) => w.wanted(line));
      if (waiter >= 0) waiters.splice(waiter, 1)[0].resolve(line);
      else lines.push(line);
    }
  };
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', take);
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk: string) => (all += chunk));
  const nextLine = (wanted: string | ((line: string) => boolean)) =>
    new Promise<string>((done) => {
      const test = typeof wanted === 'string' ? (l: string) => l.startsWith(wanted) : wanted;
      const seen = lines.findIndex(test);
      if (seen >= 0) done(lines.splice(seen, 1)[0]);
      else waiters.push({ wanted: test, resolve: done });
    });
  const exited = new Promise<void>((done) => child.once('exit', () => done()));
  const order = async (word: string, answer: string) => {
    child.stdin.write(`${word}\n`);
    const line = await nextLine((l) => l === answer || l === `not ${answer}`);
    if (line !== answer) throw new Error(`the test bridge answered "${line}" to "${word}"`);
  };
  return new Promise((resolveStart, rejectStart) => {
    child.once('error', rejectStart);
    child.once('exit', (code) => rejectStart(new Error(`the test bridge ended with ${code}:\n${all}`)));
    void (async () => {
      const service = (await nextLine('quillaron-test-bridge service on ')).slice('quillaron-test-bridge service on '.length).trim();
      const origin = (await nextLine('quillaron-test-bridge listening on ')).slice('quillaron-test-bridge listening on '.length).trim();
      resolveStart({
        origin,
        service,
        closeService: () => order('close', 'closed'),
        openService: () => order('open', 'listening again'),
        synced: () => order('synced', 'synced'),
        answer: (method, path, status, body) => order(`answer ${method} ${path} ${status} ${JSON.stringify(body)}`, 'scripted'),
        clearAnswers: () => order('clear', 'cleared'),
        chooseFolder: async (path) => {
          const answer = await fetch(`${origin}/__test/choose`, { method: 'POST', body: JSON.stringify([path]) });
          if (answer.status !== 204) throw new Error(`the test bridge refused the folder: ${answer.status}`);
        },
        signIn: () => order('sign in', 'signed in'),
        accountError: async (word) => {
          const answer = await fetch(`${origin}/__test/account-error`, { method: 'POST', body: word ?? '' });
          if (answer.status !== 204) throw new Error(`the test bridge refused the account error ${word}: ${answer.status}`);
        },
        opened: async () => {
          const answer = await fetch(`${origin}/__test/opened`);
          if (answer.status !== 200) throw new Error(`the test bridge did not list what it opened: ${answer.status}`);
          return (await answer.json()) as string[];
        },
        output: () => all,
        stop: async () => {
          if (child.exitCode === null) child.stdin.end();
          await exited;
        },
      });
    })();
  });
}
