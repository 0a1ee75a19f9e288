// The metrics engine off the page's thread: one request at a time, in order.
import { answerEngineRequest } from './engineProtocol';

self.onmessage = (e: MessageEvent<unknown>) => {
  const reply = answerEngineRequest(e.data);
  if (reply) self.postMessage(reply);
};
