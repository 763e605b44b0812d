# Two images from one file, built on Debian 12 and run on Debian 12 slim with only
# the runtime libraries (after scripts/setup, which fetches the emulator's word list):
#   podman build --target service -t s2t-server:0.1 .
#   podman build --target emulator -t s2t-cloud-emulator:0.1 .
FROM docker.io/library/debian:12 AS build
RUN apt-get update && apt-get install -y --no-install-recommends \
      g++ make cmake pkg-config libevent-dev libssl-dev rapidjson-dev \
      libpocketsphinx-dev libsndfile1-dev libsamplerate0-dev libopencore-amrnb-dev libopencore-amrwb-dev \
      ca-certificates \
    && rm -rf /var/lib/apt/lists/*
COPY . /src
WORKDIR /src
# The emulator's word list comes with the sources: run scripts/setup before building.
RUN cmake -S . -B /build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr -DS2T_TESTS=OFF \
    && cmake --build /build -j "$(nproc)" \
    && DESTDIR=/staging cmake --install /build

FROM docker.io/library/debian:12-slim AS emulator
RUN apt-get update && apt-get install -y --no-install-recommends \
      libevent-core-2.1-7 libevent-extra-2.1-7 libevent-pthreads-2.1-7 libssl3 libpocketsphinx3 libsphinxbase3 \
      pocketsphinx-en-us libsndfile1 libsamplerate0 libopencore-amrnb0 libopencore-amrwb0 \
    && rm -rf /var/lib/apt/lists/* && useradd --system --uid 10001 --no-create-home s2t
COPY --from=build /staging/usr/bin/s2t-cloud-emulator /usr/bin/
COPY --from=build /staging/usr/share/s2t-cloud-emulator /usr/share/s2t-cloud-emulator
USER 10001
EXPOSE 8089
ENTRYPOINT ["/usr/bin/s2t-cloud-emulator"]
CMD ["--address", "0.0.0.0", "--port", "8089", "--prefix", "/v1"]

# The configuration comes from outside: mount it at /etc/s2t-server/brivel.json, with
# "address": "0.0.0.0" so that the published port reaches the service.
FROM docker.io/library/debian:12-slim AS service
RUN apt-get update && apt-get install -y --no-install-recommends \
      libevent-core-2.1-7 libevent-extra-2.1-7 libevent-openssl-2.1-7 libevent-pthreads-2.1-7 libssl3 \
      ca-certificates curl \
    && rm -rf /var/lib/apt/lists/* && useradd --system --uid 10001 --no-create-home s2t
COPY --from=build /staging/usr/bin/s2t-server /usr/bin/
USER 10001
EXPOSE 1080
HEALTHCHECK --interval=10s --timeout=2s CMD curl -fsS -o /dev/null http://127.0.0.1:1080/liveness || exit 1
STOPSIGNAL SIGTERM
ENTRYPOINT ["/usr/bin/s2t-server"]
CMD ["/etc/s2t-server/brivel.json"]
