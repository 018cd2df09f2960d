// Starts the development service program on a free loopback port, as the
// desktop program's own tests do, and stops it again.
import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import { existsSync } from 'node:fs';
import { resolve } from 'node:path';

export type RunningService = {
  base: string;
  // Waits for the service to print a line that starts with `prefix`.
  nextLine(prefix: string): Promise<string>;
  signal(name: NodeJS.Signals): void;
  stop(): Promise<void>;
};

export function devserviceProgram(): string {
  const program = process.env.QS_DEVSERVICE ?? resolve(__dirname, '../../../../build/quillaron-devservice');
  if (!existsSync(program)) throw new Error(`no development service at ${program}: build quillaron-devservice or set QS_DEVSERVICE`);
  return program;
}

export function startDevservice(args: string[] = []): Promise<RunningService> {
  const child: ChildProcessWithoutNullStreams = spawn(devserviceProgram(), ['--port', '0', ...args]);
  const lines: string[] = [];
  const waiters: { prefix: string; resolve: (line: string) => void }[] = [];
  let buffered = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk: string) => {
    buffered += chunk;
    let end: number;
    while ((end = buffered.indexOf('\n')) >= 0) {
      const line = buffered.slice(0, end);
      buffered = buffered.slice(end + 1);
      const waiter = waiters.findIndex((w) => line.startsWith(w.prefix));
      if (waiter >= 0) waiters.splice(waiter, 1)[0].resolve(line);
      else lines.push(line);
    }
  });
  const nextLine = (prefix: string) =>
    new Promise<string>((done) => {
      const seen = lines.findIndex((l) => l.startsWith(prefix));
      if (seen >= 0) done(lines.splice(seen, 1)[0]);
      else waiters.push({ prefix, resolve: done });
    });
  const exited = new Promise<void>((done) => child.once('exit', () => done()));
  return new Promise((resolveStart, rejectStart) => {
    child.once('error', rejectStart);
    child.once('exit', (code) => rejectStart(new Error(`development service ended with ${code}`)));
    nextLine('quillaron-devservice listening on ').then((line) => {
      resolveStart({
        base: line.slice('quillaron-devservice listening on '.length).trim(),
        nextLine,
        signal: (name) => child.kill(name),
        stop: async () => {
          if (child.exitCode === null) child.kill('SIGTERM');
          await exited;
        },
      });
    });
  });
}
